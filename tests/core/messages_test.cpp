/*
 * Checks the backend message catalogue both as data and as the code uses it. The structural tests
 * walk the English table, look each key up in the Chinese one and compare the placeholder lists
 * that placeholders() extracts. Others go through try_translate, for exact texts and for first
 * lookups made by several threads at once. The last test scans the source tree for key literals
 * and checks them against the English table only, relying on the structural test for the Chinese
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/language.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

const core::language::LocaleMessages& locale_table(const char* locale) {
  return core::language::message_table().at(locale);
}

// Lists the names in order of appearance and keeps repeats: "Downloading · %{done} / %{total}"
// gives done, total. A name with a digit or underscore does not match the pattern and is left out.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> names;
  static const std::regex re(R"(%\{([A-Za-z]+)\})");
  // The regex iterators point into this copy, so it has to live as long as the loop.
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

}  // namespace

TEST(MessageCatalogueTest, BothLocalesHoldTheSameKeysAndPlaceholders) {
  const auto& table = core::language::message_table();
  ASSERT_EQ(table.size(), 2u);
  const auto& en = locale_table("en");
  const auto& zh = locale_table("zh-CN");
  // Adding or removing a message means changing this number. Equal sizes, together with the lookup
  // of each English key below, prove that the Chinese table has no extra keys.
  EXPECT_EQ(en.size(), 238u);
  EXPECT_EQ(zh.size(), en.size());
  static const std::set<std::string> areas = {"task",  "settings", "update",   "deps",  "network",
                                              "aria2", "bilibili", "media",    "music", "app"};
  // At least one part must follow the area: backend.task.diagnostics.header matches with task as
  // group 1, while backend.task alone fails.
  static const std::regex key_form(R"(backend\.([a-z0-9]+)(\.[A-Za-z0-9_]+)+)");
  for (const auto& [key, text] : en) {
    std::string k(key);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(k, m, key_form)) << key;
    EXPECT_TRUE(areas.count(m[1])) << key;
    auto other = zh.find(key);
    ASSERT_NE(other, zh.end()) << key << " has no Chinese text";
    auto names = placeholders(text);
    // Compares lists, not sets, so a translation must also use its placeholders in the English
    // order.
    EXPECT_EQ(names, placeholders(other->second)) << key;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << key;
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_FALSE(other->second.empty()) << key;
    // Catches an escape that reached the text as characters, such as a backslash and an n in place
    // of a line break.
    EXPECT_EQ(text.find('\\'), std::string_view::npos) << key;
  }
}

// Pins the exact wording, including line breaks and full-width punctuation, so changing one of
// these texts needs the same change here.
TEST(MessageCatalogueTest, TextsStandAsWritten) {
  struct Case {
    const char* key;
    const char* en;
    const char* zh;
  } cases[] = {
      {"backend.task.preparing", "Preparing task", "正在准备任务"},
      {"backend.task.defaultOutputMissing", "The default output directory %{missing} no longer exists; saving to %{folder}",
       "默认导出目录 %{missing} 已不存在，改为保存到 %{folder}"},
      {"backend.task.diagnostics.noLogFile", "(This task has no log file)\n", "（该任务没有日志文件）\n"},
      {"backend.task.diagnostics.logReadFailed", "(Failed to read the log file: %{error})\n",
       "（日志文件读取失败：%{error}）\n"},
      {"backend.settings.invalid_output_directory",
       "The default output directory does not exist or is not a directory", "默认导出目录不存在或不是目录"},
      {"backend.update.releaseParseFailed", "Failed to parse GitHub Release information",
       "解析 GitHub Release 信息失败"},
      {"backend.deps.bbdownCdnHint", "On Linux, install BBDown from the CDN mirror.",
       "Linux 上请通过 CDN 镜像安装 BBDown。"},
      {"backend.deps.terminalScriptFailed", "Failed to run the install script in the terminal window",
       "终端窗口执行安装脚本失败"},
      {"backend.deps.terminalOpenFailed", "Failed to open terminal window: %{error}", "无法打开终端窗口：%{error}"},
      {"backend.aria2.progress.downloading", "Downloading · %{done} / %{total}", "下载中 · %{done} / %{total}"},
      {"backend.media.inspect.resolution", "Resolution: %{width} × %{height}", "分辨率：%{width} × %{height}"},
      {"backend.media.inspect.directorySummary",
       "Directory\nProcessable media files: %{count}\nSubdirectories are scanned recursively and hidden files are ignored.",
       "目录\n可处理的媒体文件：%{count} 个\n默认递归子目录并忽略隐藏文件。"},
      {"backend.media.query.subtitleHint",
       "Please convert subtitle files to SRT in \"PR Smart Compat\", or handle them in \"Remux & Stream Extract\".",
       "字幕文件请在「PR 原生兼容」中统一转为 SRT，或在「封装与抽流」中处理。"},
      {"backend.music.playlistSourceRange", "Select 1–60 music sources", "请选择 1–60 个音乐源"},
      {"backend.bilibili.login.poll_cookie_incomplete",
       "Bilibili QR code polling did not return complete cookies (SESSDATA, bili_jct, DedeUserID)",
       "B站二维码轮询没有返回完整 Cookie（SESSDATA、bili_jct、DedeUserID）"},
      {"backend.network.commands.probe_timeout",
       "Probe timed out (90 seconds), please check your network or proxy", "解析超时（90 秒），请检查网络或代理"},
      {"backend.app.already_running", "Kelvaro is already running with this data directory.",
       "Kelvaro 已在运行（同一数据目录）。"},
      {"backend.network.adapter.url_starts_with_dash", "The video URL must not begin with \"-\"",
       "视频地址不能以“-”开头"},
  };
  for (const auto& c : cases) {
    // An absent key gives an empty result, which is unequal to the expected text and so fails too.
    EXPECT_EQ(core::language::try_translate("en", c.key), c.en) << c.key;
    EXPECT_EQ(core::language::try_translate("zh-CN", c.key), c.zh) << c.key;
  }
}

TEST(MessageCatalogueTest, DiagnosticsHeaderHoldsItsTwentyFields) {
  // The order counts: placeholders() reports names as they appear in the text, so moving a field
  // in the header means moving it here.
  const std::vector<std::string> fields = {
      "createdAt", "appVersion", "os",      "osVersion", "osBuild", "archLine",   "cpu",
      "memory",    "taskId",     "title",   "status",    "tool",    "toolVersion", "exitCode",
      "created",   "started",    "finished", "workingDir", "command", "outputs"};
  auto en = *core::language::try_translate("en", "backend.task.diagnostics.header");
  auto zh = *core::language::try_translate("zh-CN", "backend.task.diagnostics.header");
  EXPECT_EQ(placeholders(en), fields);
  EXPECT_EQ(placeholders(zh), fields);
  EXPECT_TRUE(en.starts_with("Kelvaro Task Diagnostics\n\nCreated at: %{createdAt}\n"));
  EXPECT_TRUE(en.ends_with("\n\n===== Task Log =====\n"));
  EXPECT_TRUE(zh.ends_with("\n\n===== 任务日志 =====\n"));
  EXPECT_NE(zh.find("凭据在记录时\n即被隐藏"), std::string_view::npos);
}

// Run alone (as ctest does) these are the process's first lookups: threads
// arriving while the table is built wait for it and all get their texts.
TEST(MessageCatalogueTest, FirstLookupsFromManyThreadsAllGetTheirTexts) {
  // Sized before the threads start and not resized, so each thread writes its own element without
  // a lock; the joins come before the results are read.
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&texts, i] {
      // Odd indexes ask for Chinese and even ones for English, so both locales are requested in
      // the same rush.
      auto text = core::language::try_translate(i % 2 ? "zh-CN" : "en", "backend.music.searchFailed");
      texts[i] = text ? std::string(*text) : "(none)";
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], i % 2 ? "musicdl 搜索失败" : "musicdl search failed");
  }
}

TEST(MessageCatalogueTest, NoTextNamesAnotherPlatform) {
  for (const char* locale : {"en", "zh-CN"}) {
    for (const auto& [key, text] : locale_table(locale)) {
      EXPECT_EQ(text.find("macOS"), std::string_view::npos) << key;
      // The search is case-sensitive, so "terminal window" in backend.deps.terminalOpenFailed
      // passes.
      EXPECT_EQ(text.find("Terminal"), std::string_view::npos) << key;
    }
  }
}

// Every "backend." key written as a literal anywhere in the sources must be
// in the catalogue, or its message would show as the bare key.
TEST(MessageCatalogueTest, EveryKeyTheCodeUsesIsInTheCatalogue) {
  const fs::path src = kelvaro_test::source_dir() / "src";
  // Files directly in this folder are skipped below, so key literals there do not count as uses.
  const fs::path own = src / "core" / "messages";
  // The raw string needs the re delimiter because the pattern itself contains )", which would end
  // a plain one. Only a key that fills the whole literal matches; one embedded in a longer text is
  // not seen.
  static const std::regex literal(R"re("(backend\.[A-Za-z0-9_.]+)")re");
  const auto& en = locale_table("en");
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    if (entry.path().parent_path() == own) continue;
    std::ifstream in(entry.path());
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
      std::string key = (*it)[1];
      if (key.ends_with(".")) continue;  // a prefix the code completes
      ++scanned;
      EXPECT_TRUE(en.count(key)) << key << " used in " << fs::relative(entry.path(), src).string();
    }
  }
  // Without this, a scan that found no keys would pass with nothing checked.
  EXPECT_GT(scanned, 0u);
}

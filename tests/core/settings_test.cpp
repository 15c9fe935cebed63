#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd_io.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using base::Json;
using core::language::LanguageChoice;
using namespace core::settings;

namespace {

// Points XDG_DATA_HOME at a fresh folder for one test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_ = old ? old : "";
    data_home_ = kelvaro_test::fresh_dir("data-home");
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    saved_locale_ = core::language::message_locale();
  }
  void TearDown() override {
    setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    core::language::set_message_locale(saved_locale_);
  }
  fs::path data_dir() const { return data_home_ / "org.ostrel.kelvaro"; }
  fs::path file() const { return data_dir() / "settings.json"; }
  void write_file(const std::string& bytes) {
    fs::create_directories(data_dir());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  core::AppHandle app;
  fs::path data_home_;

 private:
  std::string saved_;
  std::string saved_locale_;
};

AppSettings with_proxy(std::string proxy) {
  AppSettings s;
  s.proxy = std::move(proxy);
  return s;
}

const char* kDefaultsFile =
    "{\n"
    "  \"defaultOutputDirectory\": null,\n"
    "  \"dependencyPreference\": \"managed\",\n"
    "  \"proxy\": null,\n"
    "  \"language\": \"auto\",\n"
    "  \"cookieFiles\": []\n"
    "}";

}  // namespace

TEST(SettingsReaderTest, BrokenAndPartialFilesGiveDefaultsOrTheirValues) {
  AppSettings full;
  full.default_output_directory = "/media/out";
  full.dependency_preference = DependencyPreference::System;
  full.proxy = "http://u:p@127.0.0.1:8080";
  full.language = LanguageChoice::Zh;
  full.cookie_files = {{"yt", "/c/yt.txt"}, {"bb", "/c/bb.txt"}};
  AppSettings system;
  system.dependency_preference = DependencyPreference::System;
  AppSettings folder;
  folder.default_output_directory = "/x";
  AppSettings zh;
  zh.language = LanguageChoice::Zh;
  AppSettings rows;
  rows.cookie_files = {{"a", "b"}, {"", ""}};

  struct Case {
    const char* name;
    std::string bytes;
    AppSettings expected;
  } cases[] = {
      {"empty file", "", {}},
      {"blank file", " \n\t", {}},
      {"empty object", "{}", {}},
      {"unknown keys only", R"({"theme":"dark","x":{"a":1,"a":2},"y":[1,{"z":1,"z":2}]})", {}},
      {"every key",
       R"({"defaultOutputDirectory":"/media/out","dependencyPreference":"system","proxy":"http://u:p@127.0.0.1:8080","language":"zh","cookieFiles":[{"alias":"yt","path":"/c/yt.txt"},["bb","/c/bb.txt"]]})",
       full},
      {"keys in any order, white space around",
       " \n{\"cookieFiles\":[],\"language\":\"en\",\"proxy\":\"http://127.0.0.1:1\"}\n ",
       [] { AppSettings s = with_proxy("http://127.0.0.1:1"); s.language = LanguageChoice::En; return s; }()},
      {"written by the writer", settings_file_text(full), full},
      {"unknown language drops every key", R"({"proxy":"http://127.0.0.1:1","language":"fr"})", {}},
      {"language in upper case", R"({"language":"ZH"})", {}},
      {"language as one-key object", R"({"language":{"zh":null}})", zh},
      {"any other preference reads as managed", R"({"dependencyPreference":"brew","proxy":"p"})", with_proxy("p")},
      {"preference as one-key object", R"({"dependencyPreference":{"system":null}})", system},
      {"null preference is invalid", R"({"dependencyPreference":null,"proxy":"p"})", {}},
      {"numeric preference is invalid", R"({"dependencyPreference":1,"proxy":"p"})", {}},
      {"null proxy", R"({"proxy":null})", {}},
      {"proxy of the wrong type", R"({"proxy":8080})", {}},
      {"folder of the wrong type", R"({"defaultOutputDirectory":true,"proxy":"p"})", {}},
      {"text after the object", R"({"proxy":"p"} x)", {}},
      {"second object after the first", R"({"proxy":"p"}{})", {}},
      {"truncated", R"({"proxy":"p")", {}},
      {"a known key twice", R"({"proxy":"a","proxy":"b"})", {}},
      {"an unknown key twice", R"({"z":1,"z":2,"proxy":"p"})", with_proxy("p")},
      {"a row key twice", R"({"cookieFiles":[{"alias":"a","alias":"b","path":"c"}],"proxy":"p"})", {}},
      {"rows as objects and pairs", R"({"cookieFiles":[{"alias":"a","path":"b","note":1},["",""]]})", rows},
      {"row without a path", R"({"cookieFiles":[{"alias":"a"}],"proxy":"p"})", {}},
      {"row with three elements", R"({"cookieFiles":[["a","b","c"]],"proxy":"p"})", {}},
      {"row path of the wrong type", R"({"cookieFiles":[{"alias":"a","path":1}],"proxy":"p"})", {}},
      {"rows not a list", R"({"cookieFiles":{},"proxy":"p"})", {}},
      {"array with one text", R"(["/x"])", folder},
      {"empty array", "[]", {}},
      {"array of all five", R"(["/media/out","system","http://u:p@127.0.0.1:8080","zh",[["yt","/c/yt.txt"],["bb","/c/bb.txt"]]])", full},
      {"array of six", R"(["/x",null,null,"auto",[],1])", {}},
      {"array with a row key twice", R"(["/x",null,null,"auto",[{"alias":"a","path":"b","path":"c"}]])", {}},
      {"null", "null", {}},
      {"a bare text", R"("settings")", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"proxy\":\"p\"}", {}},
      {"invalid UTF-8 in a text", "{\"proxy\":\"\xff\"}", {}},
      {"comment", "{/* c */\"proxy\":\"p\"}", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings_file(c.bytes), c.expected) << c.name;
  }
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesOnlyTheDirectory) {
  ASSERT_FALSE(fs::exists(data_dir()));
  AppSettings s = app_settings(app);
  EXPECT_EQ(s, AppSettings{});
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(base::dump_json(to_json(s)),
            R"({"defaultOutputDirectory":null,"dependencyPreference":"managed","proxy":null,"language":"auto","cookieFiles":[]})");
}

TEST_F(SettingsTest, UnreadableOrInvalidFileGivesDefaults) {
  fs::create_directories(file());  // a directory where the file should be
  EXPECT_EQ(load_app_settings(app), AppSettings{});
  fs::remove(file());
  write_file(R"({"proxy":"http://127.0.0.1:3128","language":"klingon"})");
  EXPECT_EQ(load_app_settings(app), AppSettings{});
  write_file(R"({"proxy":"http://127.0.0.1:3128"})");
  EXPECT_EQ(load_app_settings(app).proxy, "http://127.0.0.1:3128");
}

// Whatever stands in the file's place, the read answers at once with the
// defaults: a FIFO that no one writes to, a link to an endless device, a
// folder, a file too large to be settings. A link to a real settings file
// is still followed.
TEST_F(SettingsTest, AFileOfAnotherKindOrTooLargeGivesTheDefaultsAtOnce) {
  const std::string with_proxy = R"({"proxy":"http://127.0.0.1:3128"})";
  for (const auto& s : kelvaro_test::kStandIns) {
    ASSERT_TRUE(kelvaro_test::place_stand_in(file(), s.kind)) << s.what;
    EXPECT_EQ(load_app_settings(app), AppSettings{}) << s.what;
  }
  fs::remove_all(file());
  write_file(kelvaro_test::padded_json(with_proxy, base::kReadFileLimit + 1));
  EXPECT_EQ(load_app_settings(app), AppSettings{}) << "too large";
  write_file(kelvaro_test::padded_json(with_proxy, base::kReadFileLimit - 64));
  EXPECT_EQ(load_app_settings(app).proxy, "http://127.0.0.1:3128") << "large, within the limit";
  const fs::path real = data_home_ / "elsewhere.json";
  std::ofstream(real, std::ios::binary) << with_proxy;
  fs::remove(file());
  fs::create_symlink(real, file());
  EXPECT_EQ(load_app_settings(app).proxy, "http://127.0.0.1:3128") << "through a link";
}

TEST(SettingsWriterTest, WritesTheExactBytes) {
  EXPECT_EQ(settings_file_text(AppSettings{}), kDefaultsFile);

  AppSettings s;
  s.default_output_directory = "/home/u/视频/out";
  s.dependency_preference = DependencyPreference::System;
  s.proxy = "socks5://127.0.0.1:1080";
  s.language = LanguageChoice::En;
  s.cookie_files = {{"a \"q\"", "C:\\x\ty"}, {"", ""}};
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"defaultOutputDirectory\": \"/home/u/视频/out\",\n"
            "  \"dependencyPreference\": \"system\",\n"
            "  \"proxy\": \"socks5://127.0.0.1:1080\",\n"
            "  \"language\": \"en\",\n"
            "  \"cookieFiles\": [\n"
            "    {\n"
            "      \"alias\": \"a \\\"q\\\"\",\n"
            "      \"path\": \"C:\\\\x\\ty\"\n"
            "    },\n"
            "    {\n"
            "      \"alias\": \"\",\n"
            "      \"path\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(SettingsTest, PersistWritesOwnerOnlyFileAndLeavesNoTemporary) {
  // A temporary file left behind with a wide mode must not keep that mode.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json.tmp") << "old";
  ::chmod((data_dir() / "settings.json.tmp").c_str(), 0666);
  write_file("{}");
  ::chmod(file().c_str(), 0644);

  AppSettings s = with_proxy("http://user:secret@127.0.0.1:3128");
  ASSERT_TRUE(persist_app_settings(app, s).ok());
  EXPECT_EQ(read_file(), settings_file_text(s));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.tmp"));
  EXPECT_EQ(load_app_settings(app), s);
}

TEST_F(SettingsTest, ReadersDuringWritesSeeTheOldOrTheNewFileWhole) {
  AppSettings a = with_proxy("http://127.0.0.1:1");
  AppSettings b = with_proxy("http://127.0.0.1:2");
  b.cookie_files.assign(200, CookieFile{"alias", std::string(100, 'p')});
  ASSERT_TRUE(persist_app_settings(app, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      AppSettings seen = load_app_settings(app);
      if (!(seen == a) && !(seen == b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200 || reads.load() < 100; ++i) {
    ASSERT_TRUE(persist_app_settings(app, i % 2 ? a : b).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(SettingsTest, FailedRenameKeepsOldStateAndLeavesNoTemporary) {
  // "settings.json" as a non-empty directory makes the rename fail.
  fs::create_directories(file() / "inner");
  auto written = persist_app_settings(app, with_proxy("http://user:secret@127.0.0.1:3128"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
  // The temporary file, which held the password, is gone too.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename() != "settings.json") left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SettingsTest, WriteFailsWithTheSystemTextWhenTheDataDirectoryCannotBeMade) {
  fs::path blocker = data_home_ / "file";
  std::ofstream(blocker) << "x";
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  auto written = set_dependency_preference(app, DependencyPreference::System);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), std::system_category().message(ENOTDIR));
  EXPECT_EQ(load_app_settings(app), AppSettings{});
  EXPECT_FALSE(app_data_dir(app).ok());
}

TEST_F(SettingsTest, SaveTrimsChecksTheFolderAndKeepsTheOtherChoices) {
  fs::path out = kelvaro_test::fresh_dir("out");
  write_file(R"({"dependencyPreference":"system","language":"zh","proxy":"old"})");

  GeneralSettingsDraft draft;
  draft.default_output_directory = "\u3000 " + out.string() + "\t\n";
  draft.proxy = "  \u00a0";
  draft.cookie_files = {{" yt ", " /c/yt.txt\u2003"}, {"", ""}, {" yt ", " /c/yt.txt\u2003"}};
  auto saved = save_app_settings(app, draft);
  ASSERT_TRUE(saved.ok()) << saved.error();

  AppSettings expected;
  expected.default_output_directory = out.string();
  expected.dependency_preference = DependencyPreference::System;
  expected.language = LanguageChoice::Zh;
  expected.cookie_files = {{"yt", "/c/yt.txt"}, {"", ""}, {"yt", "/c/yt.txt"}};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(read_file(), settings_file_text(expected));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.tmp"));

  // A folder made only of blanks is none and is not checked.
  draft.default_output_directory = " \t ";
  saved = save_app_settings(app, draft);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->default_output_directory, std::nullopt);

  // A symbolic link to a directory is a directory.
  fs::create_directory_symlink(out, data_home_ / "link");
  draft.default_output_directory = (data_home_ / "link").string();
  EXPECT_TRUE(save_app_settings(app, draft).ok());
}

TEST_F(SettingsTest, SaveRefusesAFolderThatIsNotADirectory) {
  fs::path regular = kelvaro_test::fresh_dir("f") / "file.txt";
  std::ofstream(regular) << "x";
  write_file(R"({"proxy":"keep"})");
  const std::string before = read_file();

  struct Case {
    const char* locale;
    std::string folder;
    const char* error;
  } cases[] = {
      {"en", regular.string(), "The default output directory does not exist or is not a directory"},
      {"zh-CN", regular.string(), "默认导出目录不存在或不是目录"},
      {"en", (data_home_ / "missing").string(), "The default output directory does not exist or is not a directory"},
      {"en", (regular / "below").string(), "The default output directory does not exist or is not a directory"},
  };
  for (const auto& c : cases) {
    core::language::set_message_locale(c.locale);
    GeneralSettingsDraft draft;
    draft.default_output_directory = c.folder;
    auto saved = save_app_settings(app, draft);
    ASSERT_FALSE(saved.ok()) << c.folder;
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(), before);
  }
}

TEST_F(SettingsTest, SaveOverAnInvalidFileStartsFromTheDefaults) {
  write_file(R"({"dependencyPreference":"system","language":"fr"})");
  GeneralSettingsDraft draft;
  draft.proxy = " http://127.0.0.1:3128 ";
  auto saved = save_app_settings(app, draft);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, with_proxy("http://127.0.0.1:3128"));
  EXPECT_EQ(load_app_settings(app), *saved);
}

TEST_F(SettingsTest, SetCommandsChangeOneChoice) {
  write_file(R"({"proxy":"http://127.0.0.1:1","cookieFiles":[["a","b"]]})");
  auto pref = set_dependency_preference(app, DependencyPreference::System);
  ASSERT_TRUE(pref.ok());
  EXPECT_EQ(pref->dependency_preference, DependencyPreference::System);
  EXPECT_EQ(pref->proxy, "http://127.0.0.1:1");

  core::language::set_message_locale("en");
  auto lang = set_language(app, LanguageChoice::Zh);
  ASSERT_TRUE(lang.ok());
  EXPECT_EQ(lang->language, LanguageChoice::Zh);
  EXPECT_EQ(lang->dependency_preference, DependencyPreference::System);
  EXPECT_EQ(core::language::message_locale(), "zh-CN");
  EXPECT_EQ(core::translate_message("backend.task.preparing"), "正在准备任务");
  EXPECT_EQ(load_app_settings(app), *lang);
  EXPECT_EQ(base::dump_json(to_json(*lang)),
            R"({"defaultOutputDirectory":null,"dependencyPreference":"system","proxy":"http://127.0.0.1:1","language":"zh","cookieFiles":[{"alias":"a","path":"b"}]})");
}

TEST_F(SettingsTest, FailedLanguageWriteKeepsTheLocale) {
  core::language::set_message_locale("en");
  fs::create_directories(file() / "inner");
  auto lang = set_language(app, LanguageChoice::Zh);
  ASSERT_FALSE(lang.ok());
  EXPECT_EQ(core::language::message_locale(), "en");
}

TEST(SettingsArgumentsTest, ReadsTheDraftAndThePreference) {
  struct Case {
    const char* json;
    bool ok;
    GeneralSettingsDraft draft;
  } cases[] = {
      {R"({"cookieFiles":[]})", true, {}},
      {R"({"defaultOutputDirectory":"/a","proxy":null,"cookieFiles":[{"alias":"x","path":"y"}],"extra":1})", true,
       {"/a", std::nullopt, {{"x", "y"}}}},
      {R"({"defaultOutputDirectory":null,"cookieFiles":[["x","y"]]})", true, {std::nullopt, std::nullopt, {{"x", "y"}}}},
      {R"(["/a","p",[]])", true, {"/a", "p", {}}},
      {R"(["/a","p"])", false, {}},
      {R"({})", false, {}},
      {R"({"cookieFiles":null})", false, {}},
      {R"({"cookieFiles":{}})", false, {}},
      {R"({"cookieFiles":[{"path":"y"}]})", false, {}},
      {R"({"cookieFiles":[["x"]]})", false, {}},
      {R"({"proxy":1,"cookieFiles":[]})", false, {}},
      {R"("settings")", false, {}},
      {"null", false, {}},
  };
  for (const auto& c : cases) {
    auto read = general_settings_draft_from_json(Json::parse(c.json));
    ASSERT_EQ(read.ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_FALSE(read.error().empty());
      continue;
    }
    EXPECT_EQ(read->default_output_directory, c.draft.default_output_directory) << c.json;
    EXPECT_EQ(read->proxy, c.draft.proxy) << c.json;
    EXPECT_EQ(read->cookie_files, c.draft.cookie_files) << c.json;
  }
  EXPECT_NE(general_settings_draft_from_json(Json(nullptr)).error().find("GeneralSettingsDraft"), std::string::npos);
  EXPECT_THROW((void)Json::parse("{}").get<GeneralSettingsDraft>(), std::invalid_argument);

  struct Pref {
    const char* json;
    std::optional<DependencyPreference> value;
  } prefs[] = {
      {R"("system")", DependencyPreference::System},
      {R"("managed")", DependencyPreference::Managed},
      {R"("")", DependencyPreference::Managed},
      {R"("System")", DependencyPreference::Managed},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& p : prefs) {
    auto read = dependency_preference_from_json(Json::parse(p.json));
    ASSERT_EQ(read.ok(), p.value.has_value()) << p.json;
    if (p.value) {
      EXPECT_EQ(*read, *p.value) << p.json;
    }
  }
}

TEST(SettingsArgumentsTest, ReaderFaultsNameTheSettingsKey) {
  struct Case {
    const char* json;
    int reader;  // 0 the draft, 1 the whole record
    const char* error;
  } cases[] = {
      {R"({"proxy":1})", 0, "missing field `cookieFiles`"},  // the required list is looked for first
      {R"({"proxy":1,"cookieFiles":[]})", 0, "proxy: invalid type: integer `1`, expected a string"},
      {R"(["/a",null])", 0, "invalid length 2, expected struct GeneralSettingsDraft with 3 elements"},
      {R"(["/a",2,[]])", 0, "proxy: invalid type: integer `2`, expected a string"},
      {R"({"cookieFiles":[{"path":1}]})", 0, "cookieFiles: missing field `alias`"},
      {R"({"cookieFiles":[["a",1]]})", 0, "cookieFiles: path: invalid type: integer `1`, expected a string"},
      {R"({"cookieFiles":[["a"]]})", 0,
       "cookieFiles: invalid length 1, expected struct CookieFileSetting with 2 elements"},
      {R"({"cookieFiles":[3]})", 0, "cookieFiles: invalid type: integer `3`, expected struct CookieFileSetting"},
      {R"({"cookieFiles":{}})", 0, "cookieFiles: invalid type: map, expected a sequence"},
      {R"("x")", 0, "invalid type: string \"x\", expected struct GeneralSettingsDraft"},
      {"[]", 1, "invalid length 0, expected struct AppSettings with 1 to 5 elements"},
      {R"([null,null,null,"auto",[],1])", 1, "invalid length 6, expected struct AppSettings with 1 to 5 elements"},
      {R"({"dependencyPreference":null})", 1,
       "dependencyPreference: invalid type: null, expected enum DependencyPreference"},
      {R"([null,"system",false])", 1, "proxy: invalid type: boolean `false`, expected a string"},
      {"true", 1, "invalid type: boolean `true`, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    const Json value = Json::parse(c.json);
    std::string error = c.reader == 0 ? general_settings_draft_from_json(value).error()
                                      : app_settings_from_json(value).error();
    EXPECT_EQ(error, c.error) << c.json;
  }
}

TEST_F(SettingsTest, UnifiedOutputDirectoryIsCreatedInDownloads) {
  const fs::path home = std::getenv("HOME");
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  fs::remove(config / "user-dirs.dirs");
  auto dir = unified_output_directory();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (home / "Downloads" / "Kelvaro").string());
  EXPECT_TRUE(fs::is_directory(*dir));

  fs::path elsewhere = kelvaro_test::fresh_dir("dl") / "下载\xff";
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << elsewhere.string() << "\"\n";
  dir = unified_output_directory();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(elsewhere / "Kelvaro"));
  EXPECT_EQ(*dir, (elsewhere.parent_path() / "下载\xEF\xBF\xBD" / "Kelvaro").string());

  // A regular file in the way: nothing.
  fs::path blocked = kelvaro_test::fresh_dir("blocked") / "Downloads";
  std::ofstream(blocked) << "x";
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << blocked.string() << "\"\n";
  EXPECT_EQ(unified_output_directory(), std::nullopt);
  fs::remove(config / "user-dirs.dirs");
}

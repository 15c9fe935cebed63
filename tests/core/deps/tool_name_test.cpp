// The tool names: their texts and order, the argument reader, and the
// "job-state" record that writes one.

#include "core/deps/tool_name.hpp"

#include <gtest/gtest.h>

#include "core/query.hpp"

namespace {

using namespace core::deps;

// Each text goes out through tool_name_text, back in through read_tool_name and out again through
// dump_json, so the reader and the writer cannot drift apart. The closing comparison with a
// literal list pins spelling and order: a tool added to kAllTools must be added there at the same
// position.
TEST(ToolName, TextsInDeclarationOrderReadBackExactly) {
  std::vector<std::string> texts;
  for (auto t : kAllTools) {
    texts.emplace_back(tool_name_text(t));
    auto back = read_tool_name(base::Json(texts.back()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(base::dump_json(base::Json(t)), "\"" + texts.back() + "\"");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"bbdown", "yt-dlp", "aria2", "musicdl", "ffmpeg", "ffprobe",
                                             "mediainfo", "deno", "python"}));
}

TEST(ToolName, ReaderRefusesEverythingElse) {
  const std::string expected_list =
      "expected one of `bbdown`, `yt-dlp`, `aria2`, `musicdl`, `ffmpeg`, `ffprobe`, `mediainfo`, `deno`, `python`";
  struct Case {
    base::Json value;
    std::string error;
  };
  // A string that is no exact name is an unknown variant and gets the full list; case, a leading
  // space and a near miss such as `aria2c` all count. A value of another JSON type is reported by
  // its type instead, without the list.
  const Case cases[] = {
      {"YT-DLP", "unknown variant `YT-DLP`, " + expected_list},
      {" ffmpeg", "unknown variant ` ffmpeg`, " + expected_list},
      {"aria2c", "unknown variant `aria2c`, " + expected_list},
      {"", "unknown variant ``, " + expected_list},
      {1, "invalid type: integer `1`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
      {base::Json::array({"deno"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_tool_name(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ToolName, ListReader) {
  // Order and duplicates survive: `deno` given twice comes back twice.
  auto ok = read_tool_names(base::Json::parse(R"(["deno","python","deno"])"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<ToolName>{ToolName::Deno, ToolName::Python, ToolName::Deno}));
  // One bad element, here the capital in `Deno`, fails the whole list rather than being skipped.
  EXPECT_FALSE(read_tool_names(base::Json::parse(R"(["deno","Deno"])")));
  EXPECT_EQ(read_tool_names(base::Json("deno")).error(), "invalid type: string \"deno\", expected a sequence");
}

TEST(ToolName, EntryWriterAndJobStateRecord) {
  std::string out = "{";
  // Writes only the quoted key, the colon and the value; the braces come from the caller.
  append_tool_entry(out, "tool", ToolName::YtDlp);
  out += "}";
  EXPECT_EQ(out, R"({"tool":"yt-dlp"})");

  // A job without an exit code still writes the key, with null as its value, and the message keeps
  // its non-ASCII characters unescaped.
  core::query::JobState failed{"j-1", ToolName::Bbdown, core::query::JobStatus::Failed, std::nullopt, "登录失败"};
  EXPECT_EQ(base::dump_json(base::Json(failed)),
            R"({"jobId":"j-1","tool":"bbdown","state":"failed","exitCode":null,"message":"登录失败"})");
  core::query::JobState done{"j-2", ToolName::Musicdl, core::query::JobStatus::Completed, 0, "ok"};
  EXPECT_EQ(base::dump_json(base::Json(done)),
            R"({"jobId":"j-2","tool":"musicdl","state":"completed","exitCode":0,"message":"ok"})");
  EXPECT_EQ(core::query::RunResult{"j-3"}.response_body(), R"({"jobId":"j-3"})");
}

}  // namespace

// BBDown command planning: argument order, titles, redaction and the stored
// copy of an intent.

#include <gtest/gtest.h>

#include "core/language.hpp"
#include "features/bilibili/adapter.hpp"

namespace fb = features::bilibili;
using base::Json;
using core::task::TaskIntent;
using Strings = std::vector<std::string>;

namespace {

// A planning error is recorded as a test failure, and an empty plan is returned so that the caller
// can go on. ASSERT macros can't be used here because the function returns a value.
core::adapter::AdapterPlan plan_ok(const TaskIntent& intent) {
  auto r = fb::plan(intent);
  if (auto* e = std::get_if<fb::PlanError>(&r)) {
    ADD_FAILURE() << e->display();
    return {};
  }
  return std::get<core::adapter::AdapterPlan>(r);
}

// A plan that unexpectedly succeeds gives "(no error)", which matches no expected message, so the
// comparison in the caller fails with readable text.
std::string plan_error(const TaskIntent& intent) {
  auto r = fb::plan(intent);
  if (auto* e = std::get_if<fb::PlanError>(&r)) return e->display();
  return "(no error)";
}

TaskIntent form(Json data) { return TaskIntent::make_form(std::move(data)); }

// The message locale is not part of the fixture object, so it is put back to English after each
// test as well as before; a test that switches to Chinese would otherwise change the texts seen by
// later ones.
class BilibiliAdapter : public testing::Test {
 protected:
  void SetUp() override { core::language::set_message_locale("en"); }
  void TearDown() override { core::language::set_message_locale("en"); }
};

}  // namespace

TEST_F(BilibiliAdapter, FullFormGivesTheFixedArgumentOrder) {
  // The keys come in a different order from the expected arguments, with `extraArgs` first and
  // `url` last, so the result shows that the planner sets the order and not the form.
  Json data = {{"extraArgs", "--x"},
               {"outputDirectory", " /tmp/out "},
               {"configFile", "c.conf"},
               {"debug", true},
               {"useMp4box", true},
               {"cookie", "SESSDATA=abc"},
               {"accessToken", "tok"},
               {"pages", " 1,3-5 "},
               {"qualityPriority", "8K"},
               {"mode", "audio"},
               {"api", "tv"},
               {"language", "chi"},
               {"url", " https://www.bilibili.com/video/BV1xx411c7mD?p=2 "}};
  auto p = plan_ok(form(data));
  // The address, the page list and the output directory lose their outer blanks, and the extra
  // argument comes last.
  EXPECT_EQ(p.argv, (Strings{"https://www.bilibili.com/video/BV1xx411c7mD?p=2", "--use-tv-api", "--audio-only",
                             "--select-page", "1,3-5", "--dfn-priority", "8K", "--use-mp4box", "--debug",
                             "--language", "chi", "--cookie", "SESSDATA=abc", "--access-token", "tok",
                             "--config-file", "c.conf", "--work-dir", "/tmp/out", "--x"}));
  // Positions 12 and 14 are the values after --cookie and --access-token. Masking replaces a value
  // in place, so both lists keep the same length and can be compared index by index.
  EXPECT_EQ(p.argv_redacted[12], "***");
  EXPECT_EQ(p.argv_redacted[14], "***");
  EXPECT_EQ(p.argv_redacted.size(), p.argv.size());
  EXPECT_EQ(p.output_paths, Strings{"/tmp/out"});
  EXPECT_EQ(p.working_dir.kind, core::adapter::PlanWorkingDir::Kind::ToolDirectory);
  EXPECT_EQ(p.program, "bbdown");
  EXPECT_EQ(p.pool, core::task::Pool::Download);
  EXPECT_EQ(p.title, "Bilibili audio download BV1xx411c7mD");

  auto preview = core::adapter::preview_result(p);
  EXPECT_EQ(preview.display.find("SESSDATA=abc"), std::string::npos);
  EXPECT_EQ(preview.display.rfind("bbdown ", 0), 0u);
}

TEST_F(BilibiliAdapter, BlankValuesAddNothingAndExtraLinesSplitAtCrAndLf) {
  // CR and LF each end a line, lines that are blank after trimming are dropped, and blanks inside
  // a line stay, so "  b c  " becomes the single argument "b c".
  auto p = plan_ok(form({{"url", "av170001"}, {"pages", "   "}, {"extraArgs", "a\r\n\r\n  b c  \rd"}}));
  EXPECT_EQ(p.argv, (Strings{"av170001", "a", "b c", "d"}));
  EXPECT_TRUE(p.output_paths.empty());
}

TEST_F(BilibiliAdapter, TitlesFindTheVideoIdInThePath) {
  struct Case {
    std::string url;
    std::string mode;
    std::string title;
  };
  // A lower-case "bv" prefix is written as "BV", and a missing or doubled scheme doesn't hide the
  // id. "ep12a", a bare "ep" and an id with a hyphen are not ids, so the whole address is used
  // instead, as it is when the id stands only in the query or fragment. With "ss33/ep44" the first
  // id in the path wins.
  const std::vector<Case> cases = {
      {"https://www.bilibili.com/video/bv1xx411c7mD/", "video", "Bilibili download BV1xx411c7mD"},
      {"www.bilibili.com/video/BV1xx411c7mD", "info", "Bilibili info parse BV1xx411c7mD"},
      {"https://https://www.bilibili.com/video/av170001", "cover", "Bilibili cover download av170001"},
      {"https://www.bilibili.com/bangumi/play/ep12a", "danmaku",
       "Bilibili danmaku download https://www.bilibili.com/bangumi/play/ep12a"},
      {"https://www.bilibili.com/bangumi/play/ep", "subtitle",
       "Bilibili subtitle download https://www.bilibili.com/bangumi/play/ep"},
      {"https://www.bilibili.com/video/BV1xx-11c7mD", "video-only",
       "Bilibili video track download https://www.bilibili.com/video/BV1xx-11c7mD"},
      {"https://b23.tv/x?id=BV1xx411c7mD#av1", "video", "Bilibili download https://b23.tv/x?id=BV1xx411c7mD#av1"},
      {"https://www.bilibili.com/bangumi/play/ss33/ep44", "video", "Bilibili download ss33"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_ok(form({{"url", c.url}, {"mode", c.mode}})).title, c.title) << c.url;
}

TEST_F(BilibiliAdapter, FormErrorsInTheirOrder) {
  // The address is required in "info" mode too, and one made only of blanks counts as missing.
  for (auto mode : {"video", "info"})
    EXPECT_EQ(plan_error(form({{"url", "  "}, {"mode", mode}})), "Please enter a video URL");
  EXPECT_EQ(plan_error(form({{"url", nullptr}})).rfind("Invalid form data: invalid type: null", 0), 0u);
  EXPECT_EQ(plan_error(form(Json("x"))).rfind("Invalid form data: ", 0), 0u);
  // The leading blank doesn't hide the dash: the address is trimmed before the check. Without the
  // check BBDown would get the text as an option.
  EXPECT_EQ(plan_error(form({{"url", " --work-dir=/etc"}})), "The video URL must not begin with \"-\"");
  EXPECT_EQ(plan_error(TaskIntent::make_manual({})), "Command cannot be empty");
  // A list whose entries are all blank is as empty as a list without entries.
  EXPECT_EQ(plan_error(TaskIntent::make_manual({" ", ""})), "Command cannot be empty");

  core::language::set_message_locale("zh-CN");
  EXPECT_EQ(plan_error(form({{"url", "-x"}})), "视频地址不能以“-”开头");
  EXPECT_EQ(plan_error(form(Json::object())), "请填写视频地址");
}

TEST_F(BilibiliAdapter, ManualListIsKeptWholeAndTitledByItsRedactedFirstArgument) {
  // One entry with text is enough for the list to be accepted, and the blank one in front of it is
  // not removed. The title ends in two spaces: one is the separator, the other is that first
  // argument.
  auto p = plan_ok(TaskIntent::make_manual({" ", "BV1xx411c7mD"}));
  EXPECT_EQ(p.argv, (Strings{" ", "BV1xx411c7mD"}));
  EXPECT_EQ(p.title, "BBDown manual command  ");
  EXPECT_EQ(p.working_dir.kind, core::adapter::PlanWorkingDir::Kind::ToolDirectory);

  // The title uses only the first argument, here the bare option name, so the secret in the second
  // one doesn't appear in it. In the joined form below, the title takes the masked text instead.
  auto cookie = plan_ok(TaskIntent::make_manual({"--cookie", "SESSDATA=x"}));
  EXPECT_EQ(cookie.argv_redacted, (Strings{"--cookie", "***"}));
  EXPECT_EQ(cookie.title, "BBDown manual command --cookie");
  EXPECT_EQ(plan_ok(TaskIntent::make_manual({"--cookie=SESSDATA=x"})).title, "BBDown manual command --cookie=***");
  // A link beginning with "-" in a hand-edited list is the user's own.
  EXPECT_EQ(plan_ok(TaskIntent::make_manual({"-x"})).argv, Strings{"-x"});
}

TEST_F(BilibiliAdapter, RedactionMasksLongAndShortCredentialOptions) {
  struct Case {
    Strings in;
    Strings out;
  };
  // A credential option masks the next argument, or what follows "=" or a space within the same
  // argument. The name must match whole: "--cookies=v", "-cv" and "-tokens" stay as they are, and
  // so does an option name inside another option's value. An option at the end of the list has
  // nothing to mask.
  const std::vector<Case> cases = {
      {{"--cookie", "v", "--access-token", "t"}, {"--cookie", "***", "--access-token", "***"}},
      {{"--cookie=v", "--access-token t"}, {"--cookie=***", "--access-token ***"}},
      {{"-c", "v", "-token", "t"}, {"-c", "***", "-token", "***"}},
      {{"-c=v", "-token t", "-c v"}, {"-c=***", "-token ***", "-c ***"}},
      {{"--cookies=v", "-cv", "-tokens", "x", "--x=--cookie v"}, {"--cookies=v", "-cv", "-tokens", "x", "--x=--cookie v"}},
      {{"url", "--cookie"}, {"url", "--cookie"}},
      {{"-c"}, {"-c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::redact_argv(c.in), c.out) << testing::PrintToString(c.in);
}

TEST_F(BilibiliAdapter, StoredCopyEmptiesCredentialsInPlaceAndRedactsExtraLines) {
  // `accessToken` is a number here and is still emptied to a string. The extra lines are redacted
  // as one list, so "-c" masks "SESS" on the line after it; they are then joined with LF and the
  // blank line is gone.
  Json data = {{"url", "u"}, {"cookie", "c"}, {"x", 1}, {"accessToken", 5}, {"extraArgs", "-c\r\nSESS\n\n--debug"}};
  auto stored = fb::sanitize_intent(form(data));
  ASSERT_EQ(stored.kind, TaskIntent::Kind::Form);
  EXPECT_EQ(stored.form.dump(), R"({"url":"u","cookie":"","x":1,"accessToken":"","extraArgs":"-c\n***\n--debug"})");

  // Credential keys the form didn't have are not added.
  auto without = fb::sanitize_intent(form({{"url", "u"}}));
  EXPECT_EQ(without.form.dump(), R"({"url":"u"})");
  // A form sent as an array is stored unchanged.
  EXPECT_EQ(fb::sanitize_intent(form(Json::array({"u", "web"}))).form, Json::array({"u", "web"}));

  auto manual = fb::sanitize_intent(TaskIntent::make_manual({"u", "-token", "t"}));
  EXPECT_EQ(manual.kind, TaskIntent::Kind::Manual);
  EXPECT_EQ(manual.argv, (Strings{"u", "-token", "***"}));
}

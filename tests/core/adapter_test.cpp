// Shell-style quoting of previews, the preview answer and the plan's working
// directory.

#include "core/adapter.hpp"
#include "core/language.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace core::adapter;

// An argument stays bare when it holds nothing a shell could act on; otherwise it goes into single
// quotes. A single quote cannot stand inside those, so it is written by closing them, adding an
// escaped quote and opening them again: `it's` becomes `'it'\''s'`. An empty argument needs its
// pair of quotes, or it would vanish from the line.
TEST(Quote, SafeArgumentsStayOthersAreWrapped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"--output=/tmp/a_b-c.1,2:3@4%5+6", "--output=/tmp/a_b-c.1,2:3@4%5+6"},
      {"https://h/p?a=1&b=2", "'https://h/p?a=1&b=2'"},
      {"a b", "'a b'"},
      {"tab\there", "'tab\there'"},
      {"***", "'***'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"", "''"},
      {"中文", "'中文'"},
      {"$HOME", "'$HOME'"},
      {"\"q\"", "'\"q\"'"},
      {"~user", "'~user'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// The display line is made from the redacted list, and the mask itself is quoted because `*` is
// special to a shell. The real password stays in `argv`, which the response body carries as well.
TEST(PreviewResult, DisplayQuotesTheRedactedArgumentsAfterTheProgram) {
  AdapterPlan plan;
  plan.program = "yt-dlp";
  plan.argv = {"--cookies", "/tmp/c.txt", "--password", "hunter2", "https://h/v?x=1&y=2"};
  plan.argv_redacted = {"--cookies", "/tmp/c.txt", "--password", "***", "https://h/v?x=1&y=2"};
  auto r = preview_result(plan);
  EXPECT_EQ(r.display, "yt-dlp --cookies /tmp/c.txt --password '***' 'https://h/v?x=1&y=2'");
  EXPECT_EQ(r.argv, plan.argv);
  EXPECT_EQ(r.argv_redacted, plan.argv_redacted);
  EXPECT_EQ(r.response_body(),
            R"({"display":"yt-dlp --cookies /tmp/c.txt --password '***' 'https://h/v?x=1&y=2'",)"
            R"("argvRedacted":["--cookies","/tmp/c.txt","--password","***","https://h/v?x=1&y=2"],)"
            R"("argv":["--cookies","/tmp/c.txt","--password","hunter2","https://h/v?x=1&y=2"]})");

  // Without arguments no blank follows the program, and both lists are still written, as empty
  // arrays.
  AdapterPlan empty;
  empty.program = "ffmpeg";
  auto e = preview_result(empty);
  EXPECT_EQ(e.display, "ffmpeg");
  EXPECT_EQ(e.response_body(), R"({"display":"ffmpeg","argvRedacted":[],"argv":[]})");
}

TEST(PreviewResult, JsonEscapesOnlyWhatJsonNeeds) {
  // The members are set by position: the display, then the redacted list, then the arguments.
  PreviewResult r{"a \"b\" \\ / 中\n", {"x\ty"}, {}};
  EXPECT_EQ(r.response_body(), "{\"display\":\"a \\\"b\\\" \\\\ / 中\\n\",\"argvRedacted\":[\"x\\ty\"],\"argv\":[]}");
  EXPECT_EQ(SubmitResult{"0b7c"}.response_body(), R"({"taskId":"0b7c"})");
}

// The answer is empty when there is no directory to name. That holds for `inherit`, for a bare
// "tool", which has no folder part, and for "/", although the standard library gives the root as
// its own parent. `at` ignores the executable.
TEST(PlanWorkingDir, ResolvesAgainstTheToolExecutable) {
  EXPECT_EQ(PlanWorkingDir::inherit().resolve("/opt/t/bin/tool"), std::nullopt);
  EXPECT_EQ(PlanWorkingDir::tool_directory().resolve("/opt/t/bin/tool"), std::filesystem::path("/opt/t/bin"));
  EXPECT_EQ(PlanWorkingDir::tool_directory().resolve("tool"), std::nullopt);
  EXPECT_EQ(PlanWorkingDir::tool_directory().resolve("/"), std::nullopt);
  EXPECT_EQ(PlanWorkingDir::at("/data/out").resolve("/opt/t/bin/tool"), std::filesystem::path("/data/out"));
}

// The masking rule every planner shares: the option alone masks the next
// argument; joined by "=" or a blank it keeps the option and masks the rest.
TEST(RedactArgv, MasksTheValuesOfSensitiveOptionsInAllThreeForms) {
  // Chosen because each is the start of a longer option used below, `--proxyx` and `-cookie`; a
  // plain prefix match would mask too much.
  const std::vector<std::string_view> flags = {"--proxy", "-c"};
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> redacted;
  } cases[] = {
      {{"--proxy", "http://u:p@h", "x"}, {"--proxy", "***", "x"}},
      {{"--proxy=http://u:p@h"}, {"--proxy=***"}},
      {{"--proxy http://u:p@h"}, {"--proxy ***"}},
      {{"-c", "SESSDATA=1", "-c"}, {"-c", "***", "-c"}},  // a trailing option has nothing to mask
      {{"--proxyx", "v", "-cookie"}, {"--proxyx", "v", "-cookie"}},  // only whole options
      {{"--proxy", "--proxy", "v"}, {"--proxy", "***", "v"}},  // the masked value is not read as an option
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_argv(c.argv, flags), c.redacted);
}

// The plan and the launch details each supply a part of the task. The path in `.tool` becomes the
// program to run, while the plan's program name ends up in `spec.tool`.
TEST(TaskSpecOfPlan, CarriesThePlanAndResolvesItsWorkingDirectoryAgainstTheTool) {
  AdapterPlan plan;
  plan.argv = {"--proxy", "p", "u"};
  plan.argv_redacted = {"--proxy", "***", "u"};
  plan.title = "t";
  plan.output_paths = {"/out"};
  plan.working_dir = PlanWorkingDir::tool_directory();
  plan.program = "bbdown";
  plan.pool = core::task::Pool::Local;
  // The intent's argument "x" differs from the plan's, so the last check proves that the intent
  // comes from `stored_intent` and not from `plan.argv`.
  auto spec = task_spec(plan, {.tool = "/opt/b/BBDown",
                               .path_env = "/opt/b:/usr/bin",
                               .feature = core::task::Feature("bilibili"),
                               .stored_intent = core::task::TaskIntent::make_manual({"x"}),
                               .progress_parser = {}});
  EXPECT_EQ(spec.program, std::filesystem::path("/opt/b/BBDown"));
  EXPECT_EQ(spec.tool, "bbdown");
  EXPECT_EQ(spec.args, plan.argv);
  EXPECT_EQ(spec.argv_redacted, plan.argv_redacted);
  EXPECT_EQ(spec.working_dir, std::filesystem::path("/opt/b"));
  EXPECT_EQ(spec.path_env, "/opt/b:/usr/bin");
  EXPECT_EQ(spec.output_paths, plan.output_paths);
  EXPECT_EQ(spec.pool, core::task::Pool::Local);
  EXPECT_EQ(spec.feature, core::task::Feature("bilibili"));
  EXPECT_EQ(spec.intent.argv, std::vector<std::string>{"x"});
}

}  // namespace

namespace {

// A process receives its arguments as C strings, so a tool would see nothing after a NUL; it is
// refused in any argument. A line break is refused in a link, also when the link is an option's
// value or a magnet link, but it passes in ordinary text such as the one after `--print`.
TEST(CheckArguments, RefusesANulAnywhereAndALineBreakInALink) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  // The rows with a NUL need the `s` suffix: without it the string would be built from a `const
  // char*` and end at the NUL, leaving nothing to refuse.
  const Case cases[] = {
      {{"-f", "best", "https://h/v?x=1"}, true},
      {{"https://h/v\0--exec=rm"s}, false},                  // NUL in a link
      {{"--output", "a\0b"s}, false},                        // NUL in any argument
      {{"https://h/v\r\nHost: x"}, false},                   // CR/LF in a link
      {{"--referer=https://h/\nx"}, false},                  // in an option's link value
      {{"magnet:?xt=urn:btih:abc\n"}, false},
      {{"--print", "line one\nline two"}, true},             // a line break outside a link
      {{"--add-header", "X: a\tb"}, true},
  };
  for (const auto& c : cases) {
    auto r = check_arguments(c.argv);
    // Dumped as JSON so that control characters show up escaped in a failure message.
    EXPECT_EQ(r.ok(), c.ok) << base::dump_json(base::Json(c.argv));
    if (!r) {
      // The rows with a line break expect "NUL" in the message too.
      EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(check_link("https://h/v"));
  // `check_link` is told that its text is a link, so it refuses the line break even without a
  // scheme.
  EXPECT_FALSE(check_link("example.com/a\nb"));
  // The length is given because a view made from the bare literal would stop at the NUL.
  EXPECT_FALSE(check_link(std::string_view("a\0b", 3)));
}

// The preview masks on its own, whatever the planner did. The user part before `@` and the values
// of `token` and `sig` become `***`, while `n=1` stays readable; a link inside an option's value
// is treated the same. `argv` keeps the real values.
TEST(PreviewResult, MasksUrlCredentialsInTheShownListButNotInArgv) {
  AdapterPlan plan;
  plan.program = "aria2c";
  plan.argv = {"https://u:pw@h/f?token=t0k&sig=s1g&n=1", "--all-proxy=socks5://a:b@127.0.0.1:1"};
  plan.argv_redacted = plan.argv;  // a planner that masked nothing
  auto r = preview_result(plan);
  EXPECT_EQ(r.argv_redacted,
            (std::vector<std::string>{"https://***@h/f?token=***&sig=***&n=1", "--all-proxy=socks5://***@127.0.0.1:1"}));
  EXPECT_EQ(r.display.find("pw"), std::string::npos) << r.display;
  EXPECT_EQ(r.display.find("t0k"), std::string::npos) << r.display;
  EXPECT_EQ(r.argv, plan.argv);
}

// The error text is made when `preview` is called: the same failed plan gives two different texts
// once the language has changed between the calls.
TEST(PreviewOfAPlan, AnswersThePlanErrorInTheLanguageInForceOrTheCheckedPreview) {
  const std::string saved(core::language::message_locale());
  const PlanResult<AdapterPlan> failed = PlanError::of("backend.task.controlCharacter");
  core::language::set_message_locale("en");
  auto english = preview(failed);
  core::language::set_message_locale("zh-CN");
  auto chinese = preview(failed);
  // The language is shared by the whole program, so it is put back before the first ASSERT, which
  // could leave the test early and pass the changed language on to later tests.
  core::language::set_message_locale(saved);
  ASSERT_FALSE(english);
  ASSERT_FALSE(chinese);
  EXPECT_NE(english.error(), chinese.error());
  EXPECT_EQ(*plan_error(failed), PlanError::control_character());

  AdapterPlan plan;
  plan.program = "tool";
  plan.argv = {"--secret", "s3cret", "https://h/v"};
  plan.argv_redacted = {"--secret", "***", "https://h/v"};
  struct Case {
    PreviewArgv shown;
    std::vector<std::string> argv;
  };
  // `PreviewArgv` decides which list the answer gives as "argv". The display is masked in both
  // cases.
  for (const auto& c : {Case{PreviewArgv::planned, plan.argv}, Case{PreviewArgv::redacted, plan.argv_redacted}}) {
    auto answer = preview(PlanResult<AdapterPlan>(plan), c.shown);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["argv"], base::Json(c.argv));
    EXPECT_EQ((*answer)["display"], "tool --secret '***' https://h/v");
  }
  // A plan's arguments are checked where it is previewed.
  plan.argv.back() = "https://h/v\nx";
  // Just `argv` was changed and the redacted list is still fine, so the refusal shows that the
  // real arguments are the ones checked.
  EXPECT_FALSE(preview(PlanResult<AdapterPlan>(plan)));
}

TEST(Submit, RefusesWhatTheToolCouldNotReceiveBeforeAnythingIsStored) {
  // Shared with the hub, so that the test can see whether a refused task left a message behind.
  auto queue = std::make_shared<core::task::HubQueue>();
  core::task::TaskHub hub(queue);
  core::task::TaskSpec spec;
  // The length of 13 counts the 11 characters of the link, the NUL and the "x".
  spec.args = {std::string("https://h/v\0x", 13)};
  auto r = submit(hub, std::move(spec));
  ASSERT_FALSE(r);
  // This hub has no store either, so the NUL message shows that the arguments are checked before
  // the attempt to record the task.
  EXPECT_NE(r.error().find("NUL"), std::string::npos);
  EXPECT_FALSE(queue->try_receive());
  // A hub without a store cannot take a task durably: an error, no id.
  auto none = submit(hub, core::task::TaskSpec{});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("could not be recorded"), std::string::npos) << none.error();
  // An empty batch has nothing to record and so succeeds even without a store.
  auto batch = submit_batch(hub, {});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(base::dump_json(*batch), R"({"taskIds":[]})");
}

}  // namespace

namespace {

// A small form of three fields, read by key or by position like the
// features' forms.
struct Form {
  std::string url;
  std::uint32_t retries = 3;
  std::string output_directory;
};

const std::array<base::Field<Form>, 3>& form_fields() {
  // None of the fields is required: a form without a folder has to read, with the folder left
  // empty, before it can be filled. The folder comes last, so a shorter array also leaves it out.
  static const std::array<base::Field<Form>, 3> table{{
      {"url", base::field(&Form::url, base::read_text)},
      {"retries", base::field(&Form::retries, base::read_u32)},
      {"outputDirectory", base::field(&Form::output_directory, base::read_text)},
  }};
  return table;
}

// The form as a feature's plan reads it, then its blank folder filled in.
struct Filled {
  base::Result<Form> form;
  std::optional<std::string> note;
};
// The form is read first and filled afterwards. `fill_output_folder` changes the directory in
// place and returns the note, if any. It is skipped for a form that did not read, because there is
// no form to change and the reader's error has to reach the caller as it is.
Filled read_and_fill(const base::Json& json, const OutputFolder& folder) {
  Filled out{base::read_record(json, base::form_rules("struct Form"), form_fields()), std::nullopt};
  if (out.form) out.note = fill_output_folder(out.form->output_directory, folder);
  return out;
}

TEST(FillOutputFolder, OnlyAMissingOrBlankFolderOfAFormThatReadsIsFilledByKeyOrByPosition) {
  using base::Json;
  int asked = 0;
  // Counts its calls, so the test can tell that the default folder is not even asked for when the
  // form has one or does not read.
  OutputFolder folder = [&asked]() -> std::optional<OutputFolderChoice> {
    ++asked;
    return OutputFolderChoice{"/srv/Kelvaro", "the note"};
  };
  struct Case {
    const char* what;
    Json form;
    bool filled;  // false: the form as given
  };
  // Blank goes beyond ASCII: U+3000, the wide CJK space, counts too. A chosen folder is left
  // exactly as given, so " /data " keeps its blanks. Null is not the same as missing; the text
  // reader refuses it. The array of four has an empty folder in third place but fails for its
  // length, so nothing is filled.
  const Case cases[] = {
      {"empty", Json{{"url", "u"}, {"outputDirectory", ""}}, true},
      {"blanks only", Json{{"outputDirectory", " \t\u3000"}}, true},
      {"missing", Json{{"url", "u"}}, true},
      {"chosen", Json{{"outputDirectory", " /data "}}, false},
      {"not text", Json{{"outputDirectory", 7}}, false},
      {"null", Json{{"outputDirectory", nullptr}}, false},
      {"array with a blank folder", Json::array({"u", 1, " "}), true},
      {"array with a folder", Json::array({"u", 1, "/data"}), false},
      {"array with a folder not text", Json::array({"u", 1, 7}), false},
      {"array short of the folder", Json::array({"u"}), true},
      {"empty array", Json::array(), true},
      // Refused by the reader as before, at the element it refuses.
      {"array with an unreadable element", Json::array({"u", -1}), false},
      {"array longer than the form", Json::array({"u", 1, "", "x"}), false},
      {"neither object nor array", Json("u"), false},
  };
  for (const auto& c : cases) {
    // Reset for each row, so the count below belongs to one form.
    asked = 0;
    auto filled = read_and_fill(c.form, folder);
    EXPECT_EQ(asked, c.filled ? 1 : 0) << c.what;
    EXPECT_EQ(filled.note, c.filled ? std::optional<std::string>("the note") : std::nullopt) << c.what;
    // The form planned from reads as the one given, but for the folder.
    auto given = base::read_record(c.form, base::form_rules("struct Form"), form_fields());
    // Both reads must agree on success before either form is dereferenced.
    ASSERT_EQ(given.ok(), filled.form.ok()) << c.what;
    if (!given.ok()) {
      EXPECT_EQ(filled.form.error(), given.error()) << c.what;
    } else {
      EXPECT_EQ(filled.form->url, given->url) << c.what;
      EXPECT_EQ(filled.form->retries, given->retries) << c.what;
      EXPECT_EQ(filled.form->output_directory, c.filled ? "/srv/Kelvaro" : given->output_directory) << c.what;
    }
  }
  // No default folder leaves the form as it is.
  OutputFolder none = [] { return std::optional<OutputFolderChoice>(); };
  for (const Json& form : {Json{{"outputDirectory", ""}}, Json{{"url", "u"}}, Json::array({"u"})}) {
    // There are two ways to have no default: a function that answers with nothing, and an empty
    // `OutputFolder`, which must be recognised before it is called.
    for (const OutputFolder& no_folder : {none, OutputFolder{}}) {
      auto filled = read_and_fill(form, no_folder);
      ASSERT_TRUE(filled.form.ok());
      EXPECT_EQ(filled.form->output_directory, "");
      EXPECT_EQ(filled.note, std::nullopt);
    }
  }
}

}  // namespace

/*
 * Pins the text forms of the task types: records, progress, events, times and intents are written
 * to JSON and compared with literal text, and the readers are given good and bad input and checked
 * for the value or the message they return. Most cases sit in small tables that one loop runs
 * through, so a new case is usually one more row. The two helpers at the top supply a fixed UTC
 * time and a task that has not started, so expected text never depends on the clock. The last
 * tests leave JSON behind and check, on real directories, who deletes a cleanup directory, and how
 * a path with broken UTF-8 becomes text.
 */
#include "core/task/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/env.hpp"

using namespace core::task;
using base::Json;
using namespace std::chrono;

namespace {

// Builds a UTC time from its parts by adding them up, so nothing is range-checked: hour 24 would
// roll into the next day. Expected values therefore need real dates and times. The fraction is
// given in nanoseconds, e.g. 500'000'000 for half a second.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} +
         seconds{s} + nanoseconds{ns};
}

// A queued task with its start, finish, exit code, tool version, log path and progress left unset.
// The intent data has b before a and mixes 1 with 2.0, so sorted keys or merged number kinds would
// show up in the written text. The expected JSON below repeats these values, so a change here must
// be made there too.
TaskEnvelope fresh_network_task() {
  TaskEnvelope e;
  e.id = "0b6f3c1e-6a2d-4f5e-9a7b-2c1d3e4f5a6b";
  e.feature = Feature("network");
  e.pool = Pool::Download;
  e.title = "video/一";
  e.status = TaskStatus::Queued;
  e.created_at = at(2025, 5, 4, 9, 8, 7);
  e.tool = "yt-dlp";
  e.argv_redacted = {"--cookies", "***", "https://x/y"};
  e.working_dir = "/tmp/w";
  e.output_paths = {};
  e.intent = TaskIntent::make_form(Json::parse(R"({"b":1,"a":2.0})"));
  return e;
}

}  // namespace

// The whole text is compared, so key order counts as much as the values. Unset fields such as
// startedAt are written as null, but an unset progress has no key at all; that is why there are
// sixteen keys and the text ends with the intent.
TEST(TaskTypes, FreshEnvelopeHasSixteenKeysInOrderWithNullsAndNoProgress) {
  auto e = fresh_network_task();
  EXPECT_EQ(base::dump_json(to_json(e)),
            R"({"id":"0b6f3c1e-6a2d-4f5e-9a7b-2c1d3e4f5a6b","feature":"network","pool":"download",)"
            R"("title":"video/一","status":"queued","createdAt":"2025-05-04T09:08:07Z","startedAt":null,)"
            R"("finishedAt":null,"tool":"yt-dlp","toolVersion":null,"argvRedacted":["--cookies","***",)"
            R"("https://x/y"],"workingDir":"/tmp/w","outputPaths":[],"exitCode":null,"logPath":null,)"
            R"("intent":{"type":"form","data":{"b":1,"a":2.0}}})");
}

// Progress, once set, is the last key of the record, so comparing the end of the text is enough;
// each tail includes the record's closing brace. Infinity and NaN have no JSON number and must
// come out as null, like a percent that was never set.
TEST(TaskTypes, ProgressIsWrittenWithBothKeysAndNonFiniteAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double percent;  // -1: none
    const char* detail;
    std::string tail;
  } cases[] = {
      {-1, "Preparing task", R"("progress":{"percent":null,"detail":"Preparing task"}})"},
      {42.5, nullptr, R"("progress":{"percent":42.5,"detail":null}})"},
      {0.1, "x", R"("progress":{"percent":0.1,"detail":"x"}})"},
      {inf, nullptr, R"("progress":{"percent":null,"detail":null}})"},
      {std::nan(""), nullptr, R"("progress":{"percent":null,"detail":null}})"},
  };
  for (const auto& c : cases) {
    auto e = fresh_network_task();
    TaskProgress p;
    // NaN compares unequal to -1, so the NaN row does set percent and reaches the writer, as the
    // infinity row does.
    if (c.percent != -1) p.percent = c.percent;
    if (c.detail) p.detail = c.detail;
    e.progress = p;
    auto text = base::dump_json(to_json(e));
    // Guards the subtraction below: with a text shorter than the tail, the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    // A changed event carries the record in the same form.
    auto ev = base::dump_json(to_json(TaskEvent{TaskEvent::Changed{e}}));
    // The record's own text must appear unchanged inside the event, progress included.
    EXPECT_EQ(ev, R"({"type":"changed","data":)" + text + "}");
  }
}

// Fraction digits come in groups of three: none, 3, 6 or 9. So 250'000'000 ns is written .250 and
// not .25, and 1'000 ns needs six digits, .000001. Each text must also read back to the very same
// time.
TEST(TaskTypes, TimesUseTheFewestFractionDigitsThatShowThemExactly) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "2025-05-04T09:08:07Z"},
      {250'000'000, "2025-05-04T09:08:07.250Z"},
      {123'456'000, "2025-05-04T09:08:07.123456Z"},
      {123'456'789, "2025-05-04T09:08:07.123456789Z"},
      {1'000, "2025-05-04T09:08:07.000001Z"},
  };
  for (const auto& c : cases) {
    auto t = at(2025, 5, 4, 9, 8, 7, c.ns);
    EXPECT_EQ(format_time(t), c.text);
    auto back = parse_time(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, t);
  }
}

// The offset is subtracted to reach UTC: 12:00 at +08:00 is 04:00, and 00:30 at -01:30 is 02:00.
TEST(TaskTypes, ParseTimeConvertsOffsetsToUtcAndRefusesOtherText) {
  EXPECT_EQ(parse_time("2025-05-04T12:00:00+08:00"), at(2025, 5, 4, 4, 0, 0));
  EXPECT_EQ(parse_time("2025-05-04T00:30:00-01:30"), at(2025, 5, 4, 2, 0, 0));
  // Lower-case t and z are accepted, and a fraction may have a digit count the writer would not
  // use: .5 is 500'000'000 ns.
  EXPECT_EQ(parse_time("2025-05-04t09:08:07.5z"), at(2025, 5, 4, 9, 8, 7, 500'000'000));
  // Each text breaks one rule: the time or the offset is missing, the month or day does not exist,
  // the point has no digits after it, a space trails, or the offset lacks its colon.
  for (const char* bad : {"", "2025-05-04", "2025-05-04T09:08:07", "2025-13-04T09:08:07Z",
                          "2025-02-30T09:08:07Z", "2025-05-04T09:08:07.Z", "2025-05-04T09:08:07Z ",
                          "yesterday", "2025-05-04T09:08:07+0800"})
    EXPECT_FALSE(parse_time(bad)) << bad;
}

// Keys must stay in the order given, b, a, c, and 2.0 must not turn into 2, inside nested lists as
// well.
TEST(TaskTypes, FormIntentKeepsKeyOrderAndNumberKinds) {
  auto i = intent_from_text(R"({"type":"form","data":{"b":1,"a":2.0,"c":[1.5,-3]}})");
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(base::dump_json(to_json(*i)), R"({"type":"form","data":{"b":1,"a":2.0,"c":[1.5,-3]}})");
}

TEST(TaskTypes, IntentReaderAcceptsEveryFormAndNamesEachFault) {
  // Each row fills either written or error and leaves the other null; the loop picks its branch by
  // written. The accepted rows show that key order is free, that unknown keys are dropped, and
  // that a two-element list of tag and data is read like the object form but written back as an
  // object.
  struct Case {
    const char* json;
    const char* written;  // on success: the intent written back
    const char* error;    // on failure: a text the message contains
  } cases[] = {
      {R"({"data":{"argv":["-v"]},"type":"manual"})", R"({"type":"manual","data":{"argv":["-v"]}})", nullptr},
      {R"({"type":"form","data":null,"note":1})", R"({"type":"form","data":null})", nullptr},
      {R"(["form",{}])", R"({"type":"form","data":{}})", nullptr},
      {R"(["manual",{"argv":[],"x":1}])", R"({"type":"manual","data":{"argv":[]}})", nullptr},
      {R"({"type":"form"})", nullptr, "missing field `data`"},
      {R"({"data":1})", nullptr, "missing field `type`"},
      {R"({"type":"Form","data":{}})", nullptr, "unknown variant `Form`, expected `form` or `manual`"},
      {R"({"type":"manual","data":["-v"]})", nullptr,
       "invalid type: sequence, expected struct variant TaskIntent::Manual"},
      {R"({"type":"manual","data":{}})", nullptr, "missing field `argv`"},
      {R"({"type":"manual","data":{"argv":[1]}})", nullptr, "invalid type: integer `1`, expected a string"},
      {R"({"type":"manual","data":{"argv":"-v"}})", nullptr, "expected a sequence"},
      {R"({"type":1,"data":{}})", nullptr, "expected string or map"},
      {R"([])", nullptr, "invalid length 0, expected adjacently tagged enum TaskIntent"},
      {R"(["form"])", nullptr, "invalid length 1"},
      {R"(["form",{},1])", nullptr, "invalid length 3, expected fewer elements in array"},
      {R"([1,{}])", nullptr, "expected variant identifier"},
      // A list is read element by element: a bad tag or bad data is named
      // before the count of the list.
      {R"([1])", nullptr, "invalid type: integer `1`, expected variant identifier"},
      {R"(["Form",{},1])", nullptr, "unknown variant `Form`, expected `form` or `manual`"},
      {R"(["manual",{},1])", nullptr, "missing field `argv`"},
      {R"(["manual",{"argv":[]},1])", nullptr, "invalid length 3, expected fewer elements in array"},
      {R"("form")", nullptr, "expected adjacently tagged enum TaskIntent"},
  };
  for (const auto& c : cases) {
    // The value reader (command arguments) and the text reader (the store's
    // column) give the same answers.
    for (auto r : {intent_from_json(Json::parse(c.json)), intent_from_text(c.json)}) {
      if (c.written) {
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(base::dump_json(to_json(*r)), c.written) << c.json;
      } else {
        ASSERT_FALSE(r) << c.json;
        // The error column is a fragment searched for in the message, so a row may give just the
        // part that matters.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " gave: " << r.error();
      }
    }
  }
}

// Text can name a key twice, which a parsed value no longer shows: the text
// reader still meets every occurrence, in order.
TEST(TaskTypes, IntentTextReaderNamesRepeatedKeysInTheirOrder) {
  // The first fault in reading order wins: an unknown tag or a bad argv element is named before
  // the repetition that follows it. A key counts as repeated only within its own object, so an
  // argv nested under an ignored key or inside form data does not clash.
  struct Case {
    const char* text;
    const char* written;  // on success: the intent written back
    const char* error;    // on failure: a text the message contains
  } cases[] = {
      {R"({"type":"form","data":1,"data":2})", nullptr, "duplicate field `data`"},
      {R"({"data":1,"data":2,"type":"form"})", nullptr, "duplicate field `data`"},
      {R"({"type":"form","type":"manual","data":1})", nullptr, "duplicate field `type`"},
      {R"({"data":1,"type":"form","type":"form"})", nullptr, "duplicate field `type`"},
      {R"({"type":"Form","type":"form","data":1})", nullptr, "unknown variant `Form`"},
      {R"({"type":"manual","data":{"argv":[],"argv":["x"]}})", nullptr, "duplicate field `argv`"},
      {R"({"type":"manual","data":{"argv":[1],"argv":["x"]}})", nullptr, "invalid type: integer `1`"},
      {R"(["manual",{"argv":["a"],"argv":["b"]}])", nullptr, "duplicate field `argv`"},
      {R"({"type":"manual","data":{"x":{"argv":1},"argv":["a"]},"note":{"argv":2}})",
       R"({"type":"manual","data":{"argv":["a"]}})", nullptr},
      {R"({"note":[{"type":1}],"data":{"b":1,"a":2.0},"type":"form"})", R"({"type":"form","data":{"b":1,"a":2.0}})",
       nullptr},
      {R"(["form",[1,{"argv":2}]])", R"({"type":"form","data":[1,{"argv":2}]})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = intent_from_text(c.text);
    if (c.written) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(base::dump_json(to_json(*r)), c.written) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " gave: " << r.error();
    }
  }
}

TEST(TaskTypes, IntentTextMustHoldOneJsonValue) {
  // White space around the value is allowed, but any other text after it is refused.
  EXPECT_TRUE(intent_from_text(" {\"type\":\"form\",\"data\":1} \n"));
  EXPECT_FALSE(intent_from_text(R"({"type":"form","data":1} x)"));
  // Text that breaks off is a parse error, and its message must say where.
  auto r = intent_from_text(R"({"type":"form",)");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST(TaskTypes, EnumerationReadersAreExact) {
  EXPECT_EQ(parse_status("canceling").value(), TaskStatus::Canceling);
  EXPECT_EQ(parse_feature("aria2").value(), Feature("aria2"));
  EXPECT_EQ(parse_pool("local").value(), Pool::Local);
  // Names match byte for byte: neither case nor surrounding spaces are forgiven, and empty text is
  // refused.
  for (const char* bad : {"Queued", " queued", "queued ", ""}) EXPECT_FALSE(parse_status(bad)) << bad;
  auto r = parse_status("Queued");
  EXPECT_EQ(r.error(),
            "unknown variant `Queued`, expected one of `queued`, `running`, `canceling`, `success`, `failed`, "
            "`canceled`, `interrupted`");
}

TEST(TaskTypes, EventsAreWrittenAndReadBackInEveryForm) {
  // The line holds quotes, a control byte and a slash: the first two must be escaped, the slash
  // must stay as it is.
  TaskEvent log{TaskEvent::Log{"id1", LogStream::Stderr, "a \"b\"\x01/c", 7}};
  auto text = base::dump_json(to_json(log));
  EXPECT_EQ(text, R"({"type":"log","data":{"taskId":"id1","stream":"stderr","line":"a \"b\"\u0001/c","seq":7}})");
  TaskEvent progress{TaskEvent::Progress{"id1", {12.0, std::nullopt}}};
  EXPECT_EQ(base::dump_json(to_json(progress)),
            R"({"type":"progress","data":{"taskId":"id1","progress":{"percent":12.0,"detail":null}}})");

  auto back = event_from_json(Json::parse(text));
  ASSERT_TRUE(back) << back.error();
  // The event is compared through its written text; the changed event below is compared as a
  // record instead, with progress set so that it is covered too.
  EXPECT_EQ(base::dump_json(to_json(*back)), text);
  auto list_form = event_from_json(Json::parse(R"(["log",{"taskId":"i","stream":"system","line":"","seq":1}])"));
  ASSERT_TRUE(list_form) << list_form.error();
  auto e = fresh_network_task();
  e.progress = TaskProgress{50.0, "half"};
  auto changed_text = base::dump_json(to_json(TaskEvent{TaskEvent::Changed{e}}));
  auto changed = event_from_json(Json::parse(changed_text));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<TaskEvent::Changed>(changed->value).envelope, e);
  EXPECT_FALSE(event_from_json(Json::parse(R"({"type":"log","data":{"taskId":"i","stream":"out","line":"",)"
                                           R"("seq":1}})")));
}

TEST(TaskTypes, EventReaderNamesEachFault) {
  // An open record: the closing brace and the intent are left off so that each case can append its
  // own fields. It also omits optional fields such as finishedAt and logPath, which the successful
  // read at the end shows may be absent.
  const std::string head =
      R"({"id":"a","feature":"network","pool":"local","title":"t","status":"queued","createdAt":"2024-01-01T00:00:00Z",)"
      R"("tool":"x","argvRedacted":[],"outputPaths":[])";
  auto changed = [&](const std::string& rest) { return R"({"type":"changed","data":)" + head + rest + "}}"; };
  // The sequence number is spliced in as raw JSON, so a case can pass a negative, a fraction or a
  // quoted string.
  auto log = [](const std::string& seq) {
    return R"({"type":"log","data":{"taskId":"i","stream":"stdout","line":"","seq":)" + seq + "}}";
  };
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      // A sequence number is a whole number from 0 up, never wrapped or cut.
      {log("-1"), "invalid value: integer `-1`, expected an unsigned integer"},
      {log("2.5"), "invalid type: floating point `2.5`, expected an unsigned integer"},
      {log(R"("1")"), "invalid type: string \"1\", expected an unsigned integer"},
      {R"({"type":"log","data":{"taskId":"i","stream":"out","line":"","seq":1}})",
       "unknown variant `out`, expected one of `stdout`, `stderr`, `system`"},
      {R"({"type":"log","data":{"taskId":"i","stream":"stdout","line":""}})", "missing field `seq`"},
      {R"({"type":"log","data":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"progress","data":{"taskId":"i"}})", "missing field `progress`"},
      {R"({"type":"progress","data":{"taskId":"i","progress":{"percent":"x"}}})",
       "invalid type: string \"x\", expected f64"},
      {R"({"type":"changed","data":{}})", "missing field `id`"},
      {R"({"type":"changed","data":[]})", "invalid type: sequence, expected struct TaskEnvelope"},
      {changed(R"(,"startedAt":"y")"), "invalid time `y` in field `startedAt`"},
      {changed(R"(,"exitCode":3000000000)"), "invalid type: integer `3000000000`, expected i32"},
      {changed(""), "missing field `intent`"},
  };
  for (const auto& c : cases) {
    auto r = event_from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    // Messages are compared whole here. The startedAt and exitCode cases lack an intent as well,
    // so they also pin that a bad value is named before the missing field. 3000000000 is beyond
    // the i32 maximum of 2147483647.
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  auto read = event_from_json(Json::parse(changed(R"(,"exitCode":null,"intent":{"type":"form","data":{}},"progress":null)")));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(std::get<TaskEvent::Changed>(read->value).envelope.progress);
}

TEST(TaskTypes, RemoveCleanupDirRemovesTreesFilesAndLinksButNotLinkTargets) {
  namespace fs = std::filesystem;
  auto root = kelvaro_test::fresh_dir("cleanup");
  fs::create_directories(root / "tree/a/b");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything is removed.
  std::ofstream(root / "tree/a/b/f") << "x";
  std::ofstream(root / "file") << "x";
  fs::create_directories(root / "target");
  std::ofstream(root / "target/keep") << "x";
  fs::create_directory_symlink(root / "target", root / "link");

  remove_cleanup_dir(root / "tree");
  remove_cleanup_dir(root / "file");
  remove_cleanup_dir(root / "link");
  // A path that does not exist must be tolerated; an exception here would fail the test.
  remove_cleanup_dir(root / "missing");
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_FALSE(fs::exists(root / "file"));
  // Asks about the link itself, because exists() follows links and would also be false for a link
  // left dangling.
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(root / "target/keep"));

  {
    // The scope makes both owners end before the check below. After the move the first must be
    // empty, and the directory must live until the second is destroyed.
    fs::create_directories(root / "owned");
    CleanupDir owned(root / "owned");
    CleanupDir moved = std::move(owned);
    EXPECT_TRUE(owned.empty());
    EXPECT_TRUE(fs::exists(root / "owned"));
  }
  EXPECT_FALSE(fs::exists(root / "owned"));
  fs::create_directories(root / "taken");
  {
    CleanupDir taken(root / "taken");
    // take() hands back the path and ends the ownership, so the destructor leaves the directory in
    // place.
    EXPECT_EQ(taken.take(), root / "taken");
  }
  EXPECT_TRUE(fs::exists(root / "taken"));
}

TEST(TaskTypes, PathTextReplacesInvalidBytes) {
  EXPECT_EQ(path_text(std::filesystem::path("/a/\xe4\xb8\x80")), "/a/\xe4\xb8\x80");
  // The literal is split because a hex escape runs on as long as hex digits follow, and b is one.
  // The invalid byte becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(path_text(std::filesystem::path("/a/\xff" "b")), "/a/\xEF\xBF\xBD" "b");
  // A three-byte character cut after two bytes gives one replacement character, not one for each
  // byte.
  EXPECT_EQ(path_text(std::filesystem::path("/\xe4\xb8")), "/\xEF\xBF\xBD");
}

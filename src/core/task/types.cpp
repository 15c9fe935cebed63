/*
 * Converts the task types between memory and JSON: times, enumerations, progress, intents,
 * envelopes and events each get a writer and a matching reader. The larger ones are built from the
 * smaller, so an event contains an envelope, which contains an intent, and a fault found deep
 * inside comes back as an error result through each level. Intents have two ways in, one from a
 * parsed value and one from raw text, which meet in the same pair of readers. Apart from this,
 * CleanupDir owns a path on disk and removes it unless the path is taken from it first.
 */
#include "core/task/types.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "core/feature.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <deque>
#include <cmath>
#include <system_error>

#include "core/process/decode.hpp"

namespace core::task {

// ---------------------------------------------------------------- times

Timestamp now_utc() {
  // The tick of system_clock differs between platforms, so it is cast to the nanoseconds that
  // format_time and parse_time work in.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_time(Timestamp t) {
  using namespace std::chrono;
  // Rounded down, not toward zero, so that the rest is never negative: half a second before 1970
  // gives second -1 and 500000000 ns, written as 23:59:59.500.
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction takes the shortest of three widths that loses nothing, and is left out when zero.
  // 250000000 ns gives ".250"; 1500000 ns is no whole number of milliseconds but is one of
  // microseconds, so it gives ".001500"; 1 ns gives ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly n decimal digits at pos, with no sign or space allowed. The length is checked
// before a character is touched, and out is written on success alone, so a caller must not use it
// after false. There is no overflow check: the callers ask for four digits at most.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Takes a date, a time of day, an optional fraction and a required zone, and gives the moment in
// UTC; anything else, trailing text included, gives nullopt. What format_time writes for years
// 0000 to 9999 has this form.
std::optional<Timestamp> parse_time(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  // The size test stands before the first direct index: once 19 characters are known to be there,
  // the separators up to s[16] can be read without further checks.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds. The sum at the end carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Catches what the range checks above do not: day 0, February 30, or February 29 outside a leap
  // year.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are stepped over but not counted, which cuts the fraction off
      // instead of rounding it and keeps nanos below 1000000000.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    // A point with no digit after it is refused.
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos 5 and count 1, and eight more
    // steps make it 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  // A time without a zone is refused; it is not taken as UTC or as local time.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The size is checked again before the colon is read, since digits vouches for no more than
    // its own two characters.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    // Steps over the sign, two digits, the colon and two digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  sys_days days{ymd};
  // The text gives local time, so the offset is taken away to reach UTC: 12:00:00+05:30 has an
  // offset of 330 minutes and becomes 06:30:00.
  auto t = time_point_cast<nanoseconds>(days) + hours{h} + minutes{m} + seconds{sec} + nanoseconds{nanos} -
           minutes{offset_minutes};
  return t;
}

// ---------------------------------------------------------------- enumerations

namespace {

// One table serves both to_text and the parser of the same enumeration, so a name changed here
// changes what is written and what can be read back, rows already stored included.
constexpr base::Names<TaskStatus, 7> kStatusNames{"enum TaskStatus", {{
    {TaskStatus::Queued, "queued"}, {TaskStatus::Running, "running"}, {TaskStatus::Canceling, "canceling"},
    {TaskStatus::Success, "success"}, {TaskStatus::Failed, "failed"}, {TaskStatus::Canceled, "canceled"},
    {TaskStatus::Interrupted, "interrupted"},
}}};
constexpr base::Names<Pool, 2> kPoolNames{"enum Pool", {{
    {Pool::Download, "download"}, {Pool::Local, "local"},
}}};
constexpr base::Names<LogStream, 3> kStreamNames{"enum LogStream", {{
    {LogStream::Stdout, "stdout"}, {LogStream::Stderr, "stderr"}, {LogStream::System, "system"},
}}};

}  // namespace

std::string_view to_text(TaskStatus s) { return kStatusNames.name(s); }
std::string_view to_text(Pool p) { return kPoolNames.name(p); }
// A record made without a feature is written as the first feature installed.
std::string_view to_text(const Feature& f) {
  // With no feature installed either, the text is empty, which parse_feature would then refuse.
  if (!f.id().empty()) return f.id();
  auto modules = core::feature::modules();
  return modules.empty() ? std::string_view() : modules.front().id;
}
std::string_view to_text(LogStream s) { return kStreamNames.name(s); }

base::Result<TaskStatus> parse_status(std::string_view t) { return kStatusNames.parse(t); }
base::Result<Pool> parse_pool(std::string_view t) { return kPoolNames.parse(t); }
// The ids passed over are gathered on the way, so the error for an unknown name can list every
// installed feature.
base::Result<Feature> parse_feature(std::string_view t) {
  std::vector<std::string_view> ids;
  for (const auto& module : core::feature::modules()) {
    if (module.id == t) return Feature(t);
    ids.push_back(module.id);
  }
  return base::err(base::unknown_variant(t, ids));
}
base::Result<LogStream> parse_log_stream(std::string_view t) { return kStreamNames.parse(t); }

// The statuses of a task that has not ended. StoreWriter's records turn exactly these into
// Interrupted on reconcile, so a new status that can outlive a run has to be added here.
bool is_active(TaskStatus s) {
  return s == TaskStatus::Queued || s == TaskStatus::Running || s == TaskStatus::Canceling;
}

// ---------------------------------------------------------------- progress

namespace {

// JSON has no way to write NaN or an infinity, so they become null.
base::Json number_or_null(double v) { return std::isfinite(v) ? base::Json(v) : base::Json(nullptr); }

}  // namespace

// Both keys are always present, with null for a value that is not set.
base::Json to_json(const TaskProgress& p) {
  base::Json j = base::Json::object();
  j["percent"] = p.percent ? number_or_null(*p.percent) : base::Json(nullptr);
  j["detail"] = p.detail ? base::Json(*p.detail) : base::Json(nullptr);
  return j;
}

// ---------------------------------------------------------------- intent

TaskIntent TaskIntent::make_form(base::Json value) {
  TaskIntent i;
  i.kind = Kind::Form;
  i.form = std::move(value);
  return i;
}

TaskIntent TaskIntent::make_manual(std::vector<std::string> argv) {
  TaskIntent i;
  i.kind = Kind::Manual;
  i.argv = std::move(argv);
  return i;
}

// Writes the kind under "type" and its content under "data". A form's value goes in as it is,
// while a manual intent wraps its list: {"type":"manual","data":{"argv":["a","b"]}}.
base::Json to_json(const TaskIntent& intent) {
  base::Json j = base::Json::object();
  if (intent.kind == TaskIntent::Kind::Form) {
    j["type"] = "form";
    j["data"] = intent.form;
  } else {
    j["type"] = "manual";
    base::Json data = base::Json::object();
    data["argv"] = intent.argv;
    j["data"] = std::move(data);
  }
  return j;
}

namespace {

using base::invalid_type;

// One member of an intent object (or one element of the list form) as the
// reader meets it. Read from text, an object may name a key twice, which a
// parsed value no longer shows; so the members keep every occurrence, and
// an object value keeps each of its own "argv" members in order.
struct Member {
  std::string key;  // empty for a list element
  // Not owned, and neither are the argv pointers: they point into the caller's JSON or into the
  // copies intent_from_text holds, which must outlive the member.
  const base::Json* value = nullptr;
  std::vector<const base::Json*> argv;
};

// The order of the checks decides which fault is told: a first "argv" that is no list of texts is
// reported before the fact that there is a second one.
base::Result<TaskIntent> manual_data(const Member& data) {
  if (!data.value->is_object()) return invalid_type(*data.value, "struct variant TaskIntent::Manual");
  if (data.argv.empty()) return base::missing_field("argv");
  auto list = base::read_text_list(*data.argv.front());
  if (!list) return base::err(list.error());
  if (data.argv.size() > 1) return base::err("duplicate field `argv`");
  return TaskIntent::make_manual(std::move(list).value());
}

base::Result<TaskIntent> intent_data(bool manual, const Member& data) {
  if (manual) return manual_data(data);
  // A form may be any JSON value, null included; nothing in it is checked here.
  return TaskIntent::make_form(*data.value);
}

// The result holds true for manual and false for form. Callers must tell the two tests apart: !tag
// asks whether reading failed, *tag which kind it is. expected_kind serves the wording of the type
// error alone.
base::Result<bool> intent_tag(const base::Json& tag, std::string_view expected_kind) {
  if (!tag.is_string()) return invalid_type(tag, expected_kind);
  const auto& text = tag.get_ref<const std::string&>();
  if (text == "form") return false;
  if (text == "manual") return true;
  return base::err(base::unknown_variant(text, {"form", "manual"}));
}

// Builds a member from a value already parsed, where "argv" can be found at most once. It keeps
// the address of value, so a temporary must not be passed.
Member member_of(std::string key, const base::Json& value) {
  Member m{std::move(key), &value, {}};
  if (value.is_object())
    if (auto it = value.find("argv"); it != value.end()) m.argv.push_back(&*it);
  return m;
}

// The list form: the tag, then the data, then the count of what is left over.
base::Result<TaskIntent> read_list(const std::vector<Member>& elements) {
  auto short_list = [&] {
    return base::err(fmt::format("invalid length {}, expected adjacently tagged enum TaskIntent", elements.size()));
  };
  if (elements.empty()) return short_list();
  auto tag = intent_tag(*elements[0].value, "variant identifier");
  if (!tag) return base::err(tag.error());
  // Tested after the tag, so a list of one unknown name is told as an unknown variant and not as
  // too short.
  if (elements.size() < 2) return short_list();
  auto intent = intent_data(*tag, elements[1]);
  if (!intent) return intent;
  // Tested last, so a fault in the data is told before surplus elements are.
  if (elements.size() > 2)
    return base::err(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
  return intent;
}

// The object form, key by key: the tag is checked when met; the data is read
// as soon as the tag is known (held until then); a key met again after its
// first occurrence is a duplicate; other keys are skipped unseen.
base::Result<TaskIntent> read_object(const std::vector<Member>& members) {
  std::optional<bool> manual;
  const Member* data = nullptr;
  std::optional<TaskIntent> intent;
  for (const auto& m : members) {
    if (m.key == "type") {
      if (manual) return base::err("duplicate field `type`");
      auto tag = intent_tag(*m.value, "string or map");
      if (!tag) return base::err(tag.error());
      manual = *tag;
    } else if (m.key == "data") {
      if (data) return base::err("duplicate field `data`");
      data = &m;
    } else {
      continue;
    }
    // Reached with both set by whichever key comes second, so the data may stand before the type.
    // It also means that faulty data is reported before a repeated key that follows it.
    if (manual && data && !intent) {
      auto r = intent_data(*manual, *data);
      if (!r) return r;
      intent = std::move(r).value();
    }
  }
  if (!manual) return base::missing_field("type");
  if (!data) return base::missing_field("data");
  // intent is set here: once both keys were met, the loop either read the data or returned its
  // error.
  return std::move(*intent);
}

}  // namespace

// For a value that is already parsed. A repeated key has been lost by then, so duplicates can be
// told by intent_from_text alone.
base::Result<TaskIntent> intent_from_json(const base::Json& value) {
  std::vector<Member> members;
  if (value.is_array()) {
    for (const auto& v : value) members.push_back(member_of({}, v));
    return read_list(members);
  }
  if (!value.is_object()) return invalid_type(value, "adjacently tagged enum TaskIntent");
  for (auto it = value.begin(); it != value.end(); ++it) members.push_back(member_of(it.key(), it.value()));
  return read_object(members);
}

// Reads the same intents as intent_from_json but also sees repeated keys. For
// {"type":"manual","data":{"argv":["a"],"argv":["b"]}} the callback gathers two members, the
// second with two argv pointers; manual_data reads the first list and then reports the duplicate.
base::Result<TaskIntent> intent_from_text(std::string_view text) {
  // The parse collects the members of the outer value as the text gives
  // them, repeated keys included (the parsed value keeps only one).
  std::deque<base::Json> values;
  std::vector<Member> members;
  std::vector<const base::Json*> argv;  // "argv" members of the current inner object
  bool outer_list = false;
  bool argv_key = false;
  using Event = base::Json::parse_event_t;
  // Depth 0 is the outer value, depth 1 its keys and members, depth 2 the keys and members of an
  // inner object. Deeper events need no handling, because the end event of a container brings its
  // whole value.
  auto collect = [&](int depth, Event ev, base::Json& parsed) {
    if (depth == 0) {
      if (ev == Event::array_start) outer_list = true;
    } else if (depth == 1) {
      if (ev == Event::key) {
        if (!outer_list) members.push_back(Member{parsed.get<std::string>(), nullptr, {}});
      } else if (ev == Event::object_start) {
        // A new inner object starts with no "argv" members, so that none carries over from the one
        // before.
        argv.clear();
      } else if (ev == Event::value || ev == Event::object_end || ev == Event::array_end) {
        // Copied, because the parser's own value may be overwritten by a later member of the same
        // key. The deque does not move its elements as it grows at the end, so the pointers taken
        // into it stay valid; a vector's would not.
        values.push_back(parsed);
        // A list element has no key event to create its member, so it is made when the element is
        // complete.
        if (outer_list) members.push_back(Member{});
        if (!members.empty()) {
          members.back().value = &values.back();
          if (ev == Event::object_end) members.back().argv = argv;
        }
        argv.clear();
      }
    } else if (depth == 2) {
      if (ev == Event::key) {
        // Remembered until the value of this key is complete, which is a separate event.
        argv_key = parsed == "argv";
      } else if (ev == Event::value || ev == Event::object_end || ev == Event::array_end) {
        if (argv_key) {
          values.push_back(parsed);
          argv.push_back(&values.back());
        }
        argv_key = false;
      }
    }
    // False would make the parser drop the value from its result.
    return true;
  };
  // Checked before the parse, so that text nested too deep gets its own error without being
  // parsed.
  if (base::json_too_deep(text)) return base::err(base::json_depth_error());
  base::Json value;
  try {
    value = base::Json::parse(text.begin(), text.end(), collect);
  } catch (const base::Json::exception& e) {
    return base::err(e.what());
  }
  if (value.is_array()) return read_list(members);
  if (value.is_object()) return read_object(members);
  // A bare text, number, boolean or null has no members; this call gives the type error for it.
  return intent_from_json(value);
}

// ---------------------------------------------------------------- envelope

namespace {

base::Json opt_text(const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); }
base::Json opt_time(const std::optional<Timestamp>& v) {
  return v ? base::Json(format_time(*v)) : base::Json(nullptr);
}

}  // namespace

// The keys must stay the same as those in the table of envelope_from_json. Optional values are
// written as null when not set, except for progress.
base::Json to_json(const TaskEnvelope& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["feature"] = to_text(e.feature);
  j["pool"] = to_text(e.pool);
  j["title"] = e.title;
  j["status"] = to_text(e.status);
  j["createdAt"] = format_time(e.created_at);
  j["startedAt"] = opt_time(e.started_at);
  j["finishedAt"] = opt_time(e.finished_at);
  j["tool"] = e.tool;
  j["toolVersion"] = opt_text(e.tool_version);
  j["argvRedacted"] = e.argv_redacted;
  j["workingDir"] = opt_text(e.working_dir);
  j["outputPaths"] = e.output_paths;
  j["exitCode"] = e.exit_code ? base::Json(*e.exit_code) : base::Json(nullptr);
  j["logPath"] = opt_text(e.log_path);
  j["intent"] = to_json(e.intent);
  // Left out altogether when not set, as it is for the store's records in memory, which drop it on
  // put.
  if (e.progress) j["progress"] = to_json(*e.progress);
  return j;
}

base::Json to_json(const std::vector<TaskEnvelope>& list) {
  base::Json j = base::Json::array();
  for (const auto& e : list) j.push_back(to_json(e));
  return j;
}

// ---------------------------------------------------------------- events

base::Json to_json(const TaskEvent& event) {
  base::Json j = base::Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever is neither of the first two, so a new kind of event needs
        // a branch of its own before it, and an entry in event_tag and event_data to be read back.
        if constexpr (std::is_same_v<T, TaskEvent::Changed>) {
          j["type"] = "changed";
          j["data"] = to_json(v.envelope);
        } else if constexpr (std::is_same_v<T, TaskEvent::Log>) {
          j["type"] = "log";
          base::Json d = base::Json::object();
          d["taskId"] = v.task_id;
          d["stream"] = to_text(v.stream);
          d["line"] = v.line;
          d["seq"] = v.seq;
          j["data"] = std::move(d);
        } else {
          j["type"] = "progress";
          base::Json d = base::Json::object();
          d["taskId"] = v.task_id;
          d["progress"] = to_json(v.progress);
          j["data"] = std::move(d);
        }
      },
      event.value);
  return j;
}

namespace {

using base::Field;
using base::field;
using base::Presence;
using base::read_optional;
using base::read_text;
using base::read_text_list;

// Marks the fields a record cannot do without. In the tables below, the unmarked ones are those
// read through read_optional.
constexpr auto kRequired = Presence::required;

// The stored and sent records are objects only; a fault is the field
// reader's own text.
constexpr base::RecordRules object_rules(std::string_view expected) {
  return base::RecordRules{expected, false, 0, base::FaultOrder::declared, base::FieldFaults::bare,
                           base::LongArray::counted};
}

// A text naming a value of an enumeration.
template <typename Parse>
auto named(Parse parse) {
  // The return type is taken from parse itself, so one helper serves each enumeration and passes
  // its error on unchanged.
  return [parse](const base::Json& v) -> decltype(parse(std::string_view{})) {
    auto text = read_text(v);
    if (!text) return base::err(text.error());
    return parse(*text);
  };
}

// A time; the text of one that is none names the field's key.
auto time_at(std::string_view key) {
  // The key is held as a view, so its text must live as long as the reader does; the tables below
  // are static and pass literals.
  return [key](const base::Json& v) -> base::Result<Timestamp> {
    auto text = read_text(v);
    if (!text) return base::err(text.error());
    auto parsed = parse_time(*text);
    if (!parsed) return base::err(fmt::format("invalid time `{}` in field `{}`", *text, key));
    return *parsed;
  };
}

base::Result<std::int32_t> read_i32(const base::Json& v) {
  // A number written with a fraction, such as 1.0, does not count as an integer and is refused.
  if (!v.is_number_integer()) return invalid_type(v, "i32");
  auto code = v.get<std::int64_t>();
  // Compared in 64 bits before it is narrowed: 2147483648 is refused and does not wrap round to
  // -2147483648.
  if (code < INT32_MIN || code > INT32_MAX) return invalid_type(v, "i32");
  return static_cast<std::int32_t>(code);
}

base::Result<TaskProgress> progress_from_json(const base::Json& v) {
  static const std::array<Field<TaskProgress>, 2> fields{{
      {"percent", field(&TaskProgress::percent, read_optional(base::read_f64))},
      {"detail", field(&TaskProgress::detail, read_optional(read_text))},
  }};
  return base::read_record(v, object_rules("struct TaskProgress"), fields);
}

base::Result<TaskEnvelope> envelope_from_json(const base::Json& v) {
  using E = TaskEnvelope;
  // Built once, on the first call, and shared by later ones. The array's size has to follow the
  // entries: too small does not compile, but too large compiles and leaves blank entries at the
  // end.
  static const std::array<Field<E>, 17> fields{{
      {"id", field(&E::id, read_text), kRequired},
      {"feature", field(&E::feature, named(parse_feature)), kRequired},
      {"pool", field(&E::pool, named(parse_pool)), kRequired},
      {"title", field(&E::title, read_text), kRequired},
      {"status", field(&E::status, named(parse_status)), kRequired},
      {"createdAt", field(&E::created_at, time_at("createdAt")), kRequired},
      {"startedAt", field(&E::started_at, read_optional(time_at("startedAt")))},
      {"finishedAt", field(&E::finished_at, read_optional(time_at("finishedAt")))},
      {"tool", field(&E::tool, read_text), kRequired},
      {"toolVersion", field(&E::tool_version, read_optional(read_text))},
      {"argvRedacted", field(&E::argv_redacted, read_text_list), kRequired},
      {"workingDir", field(&E::working_dir, read_optional(read_text))},
      {"outputPaths", field(&E::output_paths, read_text_list), kRequired},
      {"exitCode", field(&E::exit_code, read_optional(read_i32))},
      {"logPath", field(&E::log_path, read_optional(read_text))},
      {"intent", field(&E::intent, intent_from_json), kRequired},
      {"progress", field(&E::progress, read_optional(progress_from_json))},
  }};
  return base::read_record(v, object_rules("struct TaskEnvelope"), fields);
}

// The tag must have passed event_tag: any text other than "changed" and "log" is read as progress
// here, without an error.
base::Result<TaskEvent> event_data(const std::string& tag, const base::Json& data) {
  if (tag == "changed") {
    auto env = envelope_from_json(data);
    if (!env) return base::err(env.error());
    return TaskEvent{TaskEvent::Changed{std::move(env).value()}};
  }
  if (tag == "log") {
    using L = TaskEvent::Log;
    static const std::array<Field<L>, 4> fields{{
        {"taskId", field(&L::task_id, read_text), kRequired},
        {"stream", field(&L::stream, named(parse_log_stream)), kRequired},
        {"line", field(&L::line, read_text), kRequired},
        {"seq", field(&L::seq, base::read_unsigned), kRequired},
    }};
    auto log = base::read_record(data, object_rules("a map"), fields);
    if (!log) return base::err(log.error());
    return TaskEvent{std::move(log).value()};
  }
  using P = TaskEvent::Progress;
  static const std::array<Field<P>, 2> fields{{
      {"taskId", field(&P::task_id, read_text), kRequired},
      {"progress", field(&P::progress, progress_from_json), kRequired},
  }};
  auto progress = base::read_record(data, object_rules("a map"), fields);
  if (!progress) return base::err(progress.error());
  return TaskEvent{std::move(progress).value()};
}

base::Result<std::string> event_tag(const base::Json& tag, std::string_view expected_kind) {
  if (!tag.is_string()) return invalid_type(tag, expected_kind);
  const auto& text = tag.get_ref<const std::string&>();
  if (text == "changed" || text == "log" || text == "progress") return text;
  return base::err(base::unknown_variant(text, {"changed", "log", "progress"}));
}

}  // namespace

base::Result<TaskEvent> event_from_json(const base::Json& value) {
  if (value.is_array()) {
    // Unlike the list form of an intent, the length is settled before the tag is looked at, so a
    // list of one unknown name is told as too short.
    if (value.size() < 2)
      return base::err(fmt::format("invalid length {}, expected adjacently tagged enum TaskEvent", value.size()));
    if (value.size() > 2)
      return base::err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    auto tag = event_tag(value[0], "variant identifier");
    if (!tag) return base::err(tag.error());
    return event_data(*tag, value[1]);
  }
  if (!value.is_object()) return invalid_type(value, "adjacently tagged enum TaskEvent");
  const base::Json* type = nullptr;
  const base::Json* data = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "type") {
      if (type) return base::err("duplicate field `type`");
      type = &it.value();
    } else if (it.key() == "data") {
      if (data) return base::err("duplicate field `data`");
      data = &it.value();
    }
  }
  if (!type) return base::missing_field("type");
  // The tag is checked before missing data is reported, so an object with an unknown type and no
  // data gets the error about its type.
  auto tag = event_tag(*type, "string or map");
  if (!tag) return base::err(tag.error());
  if (!data) return base::missing_field("data");
  return event_data(*tag, *data);
}

// ---------------------------------------------------------------- cleanup

void remove_cleanup_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // Does not follow a link, so for a link to a directory the link itself is removed below and the
  // directory it points to stays.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return;
  // Just directories, regular files and links are removed; a socket, pipe or device at the path is
  // left alone. An error is dropped, so after a failure the path, or part of its content, may
  // still be there.
  if (st.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else if (st.type() == std::filesystem::file_type::regular || st.type() == std::filesystem::file_type::symlink) {
    std::filesystem::remove(path, ec);
  }
}

// The directory held so far is removed from disk before the other's is taken over. The test for
// self-assignment matters: without it, x = std::move(x) would delete the directory that x should
// keep.
CleanupDir& CleanupDir::operator=(CleanupDir&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    // A moved-from optional still counts as set, so it is cleared by hand; otherwise the other
    // object's destructor would act on what is left of the path.
    other.path_.reset();
  }
  return *this;
}

CleanupDir::~CleanupDir() { reset(); }

// Gives the path up without touching the disk: from here on the caller has to remove it or keep
// it. Nothing held gives nullopt.
std::optional<std::filesystem::path> CleanupDir::take() {
  auto p = std::move(path_);
  path_.reset();
  return p;
}

void CleanupDir::reset() {
  // The path is taken out first, so that a second reset, or the destructor after a reset, finds
  // nothing to remove.
  if (auto p = take()) remove_cleanup_dir(*p);
}

// ---------------------------------------------------------------- paths

std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace core::task

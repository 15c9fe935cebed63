/*
 * Turns JSON text into values and values into text or short descriptions for errors. Both parse
 * functions scan the raw text with json_too_deep first, so the recursion-prone work never starts
 * on an overly nested text. parse_json then reports failure as a plain false, while
 * parse_json_strict keeps the parser's message and listens to its events through a KeyWatch. The
 * watch writes into the repeated list of the result being built, which StrictJson::repeats later
 * searches.
 */
#include "base/json.hpp"

#include <cstdint>
#include <set>

#include <fmt/format.h>

namespace base {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_depth_error() { return fmt::format("JSON nested deeper than {} levels", kJsonDepthLimit); }

bool json_too_deep(std::string_view text, std::size_t limit) {
  // Both bracket kinds share one count and are not matched against each other; malformed text is
  // left to the parser. With a limit of 2, "[[],[]]" peaks at 2 and passes, while "[[[" returns
  // true at its third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash as the last character moves i past the end, which simply ends the loop.
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 is ignored; the unsigned count would otherwise wrap
        // and exceed the limit at once.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

bool parse_json(std::string_view text, Json& out) {
  if (json_too_deep(text)) {
    // Overwrites whatever the caller's value held, so a refused text looks the same as a malformed
    // one.
    out = Json(Json::value_t::discarded);
    return false;
  }
  // The final false turns exceptions off: malformed text yields a discarded value instead of a
  // throw.
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

namespace {

// Follows the parser's events to know where each key stands and notes the
// keys an object has met before.
class KeyWatch {
 public:
  explicit KeyWatch(std::vector<RepeatedKey>& repeated) : repeated_(repeated) {}

  // Keeps one frame per open container, innermost last. For {"a":[1,{"b":1,"b":2}]} the array's
  // path is ["a"], the scalar 1 moves its index to 1, the inner object gets ["a","1"], and the
  // second "b" is recorded under that path.
  bool on_event(Json::parse_event_t event, const Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame frame;
        frame.object = event == E::object_start;
        if (!frames_.empty()) {
          frame.path = frames_.back().path;
          // child_name reads the parent from the back of the stack, so it has to run before the
          // new frame is pushed.
          frame.path.push_back(child_name());
        }
        frames_.push_back(std::move(frame));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key: {
        Frame& top = frames_.back();
        std::string key = parsed.get<std::string>();
        // Each further occurrence adds an entry, so a key given three times is noted twice. The
        // key is copied here because the next line moves it.
        if (!top.keys.insert(key).second) repeated_.push_back(RepeatedKey{top.path, key});
        top.key = std::move(key);
        break;
      }
      case E::value:
        // Counts scalar elements only; an element that is itself a container is counted by
        // child_name when it opens.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        break;
    }
    // Returning true tells the parser to keep the value; the watch only observes.
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::string> path;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };

  // The name of the container that opens inside the innermost one.
  std::string child_name() {
    Frame& parent = frames_.back();
    if (parent.object) return parent.key;
    // Yields the position of the opening container, then advances past it for the next element.
    return std::to_string(parent.index++);
  }

  std::vector<RepeatedKey>& repeated_;
  std::vector<Frame> frames_;
};

}  // namespace

bool StrictJson::repeats(const std::vector<std::string>& path, std::string_view key) const {
  for (const auto& r : repeated)
    if (r.key == key && r.path == path) return true;
  return false;
}

base::Result<StrictJson> parse_json_strict(std::string_view text) {
  if (json_too_deep(text)) return base::err(json_depth_error());
  StrictJson out;
  // The watch holds a reference to out.repeated, so out must stay in place until parsing ends.
  KeyWatch watch(out.repeated);
  try {
    out.value = Json::parse(text.begin(), text.end(), [&watch](int, Json::parse_event_t event, Json& parsed) {
      return watch.on_event(event, parsed);
    });
  } catch (const Json::exception& e) {
    // Exceptions stay enabled in this parse call, since their text is the error handed back.
    return base::err(e.what());
  }
  return out;
}

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    // Reached by binary and discarded values, which have no JSON spelling.
    default: return "value";
  }
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Read apart from the signed case so that numbers above the signed 64-bit maximum print
    // correctly.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", dump_json(v));
    // Dumping adds the quotes and escapes, and keeps invalid UTF-8 from throwing while an error is
    // being built.
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace base

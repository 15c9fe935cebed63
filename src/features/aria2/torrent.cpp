#include "features/aria2/torrent.hpp"
#include "base/text.hpp"

#include <limits>

namespace features::aria2::torrent {

namespace {

using base::is_ascii_digit;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}

  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // "<length>:<bytes>"; the bytes stay inside the input.
  std::optional<std::string_view> string() {
    std::size_t len = 0;
    std::size_t digits = 0;
    while (pos_ < s_.size() && is_ascii_digit(s_[pos_])) {
      auto d = static_cast<std::size_t>(s_[pos_] - '0');
      if (len > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
      len = len * 10 + d;
      ++pos_;
      ++digits;
    }
    if (digits == 0 || pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
    ++pos_;
    if (len > s_.size() - pos_) return std::nullopt;
    auto out = s_.substr(pos_, len);
    pos_ += len;
    return out;
  }

  // "i<digits>e" with an optional minus; the text between i and e.
  std::optional<std::string_view> integer() {
    if (peek() != 'i') return std::nullopt;
    ++pos_;
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    std::size_t first_digit = pos_;
    while (pos_ < s_.size() && is_ascii_digit(s_[pos_])) ++pos_;
    if (pos_ == first_digit || peek() != 'e') return std::nullopt;
    auto text = s_.substr(start, pos_ - start);
    ++pos_;
    return text;
  }

  // Any value, walked to its end.
  bool skip_value(std::size_t depth) {
    switch (peek()) {
      case 'i': return integer().has_value();
      case 'l': {
        if (depth >= kMaxDepth) return false;
        ++pos_;
        while (peek() != 'e') {
          if (at_end() || !skip_value(depth + 1)) return false;
        }
        ++pos_;
        return true;
      }
      case 'd': {
        if (depth >= kMaxDepth) return false;
        ++pos_;
        while (peek() != 'e') {
          if (at_end() || !string() || !skip_value(depth + 1)) return false;
        }
        ++pos_;
        return true;
      }
      default:
        return is_ascii_digit(peek()) && string().has_value();
    }
  }

  // A dictionary at `depth`: the value of every entry under `key` is read
  // by `read_value` (false: malformed), the others are walked.
  template <class ReadValue>
  bool dictionary(std::size_t depth, std::string_view key, ReadValue read_value) {
    if (peek() != 'd') return false;
    ++pos_;
    while (peek() != 'e') {
      if (at_end()) return false;
      auto name = string();
      if (!name) return false;
      if (!(*name == key ? read_value() : skip_value(depth))) return false;
    }
    ++pos_;
    return true;
  }

  // The top dictionary (depth 1): every "info" entry is read, other
  // entries are walked.
  bool top(Privacy& privacy, bool& has_info) {
    return dictionary(1, "info", [&] {
      has_info = true;
      return info(privacy);
    });
  }

  // The "info" dictionary at depth 2: walks it, reading "private".
  bool info(Privacy& privacy) {
    return dictionary(2, "private", [&] {
      auto value = integer();
      if (!value) return false;
      // A repeated key cannot make a private torrent public again.
      if (*value == "1")
        privacy = Privacy::Private;
      else if (*value != "0")
        return false;
      return true;
    });
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Privacy> check_torrent(std::string_view bytes) {
  Reader r(bytes);
  Privacy privacy = Privacy::Public;
  bool has_info = false;
  if (!r.top(privacy, has_info) || !r.at_end() || !has_info) return std::nullopt;
  return privacy;
}

}  // namespace features::aria2::torrent

/*
 * Turns a preview request into one line of text in two passes. equivalent_preview first gathers
 * the plain arguments, trimming the keyword and playlist address with js_trim and adding the
 * option objects through push_json_object, and has that list checked with its real values. Only
 * then does it build the text, quoting values and putting the mask in place of what follows -i and
 * -r and of the credentials in a "--proxy=" element. No process is started and no state is kept
 * between calls.
 */
#include "features/music/cli.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/adapter.hpp"
#include "core/redaction.hpp"

namespace features::music::cli {

namespace {

// Length of the ECMAScript white-space character starting at pos, or 0.
std::size_t js_space_at(std::string_view s, std::size_t pos) {
  // The cast matters where char is signed: a byte such as 0xc2 would be negative there and equal
  // none of the constants below.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (pos >= s.size()) return 0;
  unsigned char c = byte(pos);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && pos + 1 < s.size() && byte(pos + 1) == 0xa0) return 2;
  // The remaining characters take three bytes, so a shorter tail cannot match and must not be read
  // past its end.
  if (pos + 2 >= s.size()) return 0;
  unsigned char c1 = byte(pos + 1), c2 = byte(pos + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                 // U+1680
  if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
    return 3;                                                          // U+2000-200A, 2028, 2029, 202F
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                 // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  if (c == 0xef && c1 == 0xbb && c2 == 0xbf) return 3;                 // U+FEFF
  return 0;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The rest of a "--proxy=" element with its credentials masked, or the rest
// unchanged when it does not parse or has none.
std::string mask_proxy_value(std::string_view rest) {
  auto parsed = boost::urls::parse_uri(rest);
  if (!parsed) return std::string(rest);
  boost::urls::url u(*parsed);
  bool has_user = u.has_userinfo() && !u.encoded_user().empty();
  if (!has_user && !u.has_password()) return std::string(rest);
  // Both parts are set even if only one was present, so the output does not show which one it was.
  u.set_user(core::redaction::kMask);
  u.set_password(core::redaction::kMask);
  // The scheme test below compares lower-case names, so HTTP has to become http first.
  u.normalize_scheme();
  if (!is_special_scheme(u.scheme()) || !u.encoded_path().empty() || !u.has_authority())
    return std::string(u.buffer());
  // Special schemes always show a path, "/" at the least.
  std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

}  // namespace

// The result is a view into text and is valid only as long as the text behind it.
std::string_view js_trim(std::string_view text) {
  // js_space_at gives 0 at the end of the text, so a blank text stops here with start at its size
  // and yields an empty view.
  std::size_t start = 0;
  while (std::size_t n = js_space_at(text, start)) start += n;
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character, then test it.
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xc0) == 0x80) --back;
    std::size_t n = js_space_at(text, back);
    // The match must reach exactly to end. For "a" followed by the bytes c2 a0, end is 3, back
    // moves to 1 and n is 2; 1 + 2 is 3, so end becomes 1.
    if (n == 0 || back + n != end) break;
    end = back;
  }
  return text.substr(start, end - start);
}

base::Status push_json_object(std::vector<std::string>& args, std::string_view flag, const base::Json& object) {
  if (!object.is_object() || object.empty()) return {};
  // Flag and value are added as neighbours; the masking in equivalent_preview counts on the value
  // coming right after -i or -r.
  args.emplace_back(flag);
  args.push_back(base::dump_json(object));
  return {};
}

base::Result<std::string> equivalent_preview(const MusicdlPreviewRequest& request) {
  std::vector<std::string> args;
  if (auto k = js_trim(request.keyword); !k.empty()) {
    args.emplace_back("-k");
    args.emplace_back(k);
  }
  if (auto p = js_trim(request.playlist_url); !p.empty()) {
    args.emplace_back("-p");
    args.emplace_back(p);
  }
  const auto& clients = request.clients;
  if (!clients.music_sources.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < clients.music_sources.size(); ++i) {
      if (i) joined += ',';
      joined += clients.music_sources[i];
    }
    args.emplace_back("-m");
    args.push_back(std::move(joined));
  }
  for (auto [flag, object] : {std::pair<const char*, const base::Json*>{"-i", &clients.init_music_clients_cfg},
                              {"-r", &clients.requests_overrides},
                              {"-c", &clients.clients_threadings},
                              {"-s", &clients.search_rules}}) {
    if (auto st = push_json_object(args, flag, *object); !st) return base::err(st.error());
  }
  // What the command line could not carry is refused as on every other
  // feature's preview.
  if (auto ok = core::adapter::check_arguments(args); !ok) return base::err(ok.error());

  std::string out = "musicdl";
  bool mask_next = false;
  for (const auto& a : args) {
    out += ' ';
    if (mask_next) {
      out += core::adapter::quote(core::redaction::kMask);
      mask_next = false;
    } else if (a == "-i" || a == "-r" || a == "--init-music-clients-cfg" || a == "--requests-overrides") {
      out += a;
      mask_next = true;
    } else if (a.rfind("--proxy=", 0) == 0) {
      // The prefix "--proxy=" has 8 characters; it is put back before quoting so that the element
      // stays one argument.
      out += core::adapter::quote("--proxy=" + mask_proxy_value(std::string_view(a).substr(8)));
    } else {
      out += core::adapter::quote(a);
    }
  }
  return out;
}

}  // namespace features::music::cli

#pragma once
// URL texts as browsers read and write them: percent-decoding, form
// encoding of a query, the characters browsers take in a URL that RFC 3986
// refuses, and a parsed URL written back the way a browser writes it (lower-
// case scheme and host, IDNA and IPv4 number forms of a host, compressed
// IPv6 addresses, dot segments resolved). All functions are pure and
// thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

namespace core::url_text {

// "%XY" with two hex digits becomes the byte, anything else stays; a "+"
// becomes a blank when plus_as_space.
std::string percent_decode(std::string_view s, bool plus_as_space);

// Appends s in the form encoding of a query: letters, digits and "*-._"
// as they are, a blank as "+", every other byte as "%XY".
void form_encode(std::string& out, std::string_view s);

struct FormPair {
  std::string name, value;
};

// The "name=value" pairs of a query split at "&" (empty ones dropped), each
// side percent-decoded with "+" as a blank, bytes that are not UTF-8
// replaced.
std::vector<FormPair> parse_form(std::string_view query);

// Boost.URL parses by RFC 3986, which refuses characters that browsers take
// in a URL (and percent-encode when they write it back). The URL with those
// encoded, so that such URLs are still looked into.
std::string lenient_encode(std::string_view url);

// Whether the authority holds more than one "@" (browsers split at the last).
bool several_at_signs_in_authority(std::string_view url);

// http, https, ftp, ws, wss and file: the schemes whose hosts are domains.
bool is_special(std::string_view scheme);

// The URL written back the way a browser writes it: the scheme in lower
// case; for http, https, ftp, ws and wss the host in lower case, the default
// port dropped and an empty path written as "/"; an IPv6 host compressed in
// lower case; an empty port left out; userinfo only as the given text;
// path, query and fragment from the text itself (text is the URL as given,
// with a special URL's backslashes turned into slashes), dot segments
// resolved and the characters browsers encode percent-encoded. A query
// given replaces the text's own.
std::string serialise(const boost::urls::url_view& u, std::string_view text,
                      const std::optional<std::string_view>& userinfo, const std::optional<std::string>& query);

}  // namespace core::url_text

/*
 * Holds one process-wide origin behind a mutex: set_origin checks a candidate completely before it
 * takes the lock, so a refused value leaves the old one in force, and origin returns a copy.
 */
#include "core/distribution.hpp"

#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace core::distribution {

namespace {

std::mutex mu;
std::string current = kDefaultOrigin;

}  // namespace

std::string origin() {
  std::lock_guard lock(mu);
  return current;
}

base::Status set_origin(const std::string& value) {
  std::string text = value;
  if (!text.empty() && text.back() == '/') text.pop_back();
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return base::err("not an absolute address: " + value);
  auto url = *parsed;
  auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return base::err("only http and https origins are allowed: " + value);
  if (url.host().empty()) return base::err("the origin has no host: " + value);
  if (url.has_userinfo() || !url.path().empty() || url.has_query() || url.has_fragment()) {
    return base::err("an origin is scheme, host and port only: " + value);
  }
  std::lock_guard lock(mu);
  current = text;
  return {};
}

}  // namespace core::distribution

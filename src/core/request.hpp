#pragma once
// How a host reads one call of the page or of a client: the same rules for
// the window and the headless host, so that a test of one is a test of the
// other. A refusal is the text the host answers, "invalid request: ...".

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace core::request {

// The text without a leading UTF-8 byte-order mark, which some writers put
// before the first line.
std::string_view without_bom(std::string_view text);

// The request as a JSON object: the byte-order mark skipped, nesting within
// the JSON depth limit, a JSON value, an object.
base::Result<base::Json> parse_object(std::string_view text);

struct Call {
  std::string cmd;
  base::Json args;  // always an object
};

// "cmd" must be a text; "args" may be absent or null (no arguments) and is
// otherwise an object.
base::Result<Call> read_call(const base::Json& request);

}  // namespace core::request

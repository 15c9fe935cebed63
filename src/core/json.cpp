/*
 * Writes and parses JSON without throwing on bad text; a failed parse still overwrites out, with a
 * discarded value.
 */
#include "core/json.hpp"

namespace core {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool parse_json(std::string_view text, Json& out) {
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace core

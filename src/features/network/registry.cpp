/*
 * Serves the web-video parameter rows and the sensitive options and keys from network_form()'s
 * table; params() copies the rows once, on its first call.
 */
#include "features/network/registry.hpp"

#include "features/network/types.hpp"

namespace features::network {

const std::vector<core::registry::ParamMeta>& params() {
  static const std::vector<core::registry::ParamMeta> table = network_form().table().params();
  return table;
}

std::vector<std::string_view> sensitive_flags() { return network_form().table().sensitive_flags(); }

std::vector<std::string_view> sensitive_keys() { return network_form().table().sensitive_keys(); }

}  // namespace features::network

#include "features/aria2/registry.hpp"

#include "features/aria2/types.hpp"

namespace features::aria2::registry {

const std::vector<core::registry::ParamMeta>& params() {
  static const std::vector<core::registry::ParamMeta> table = aria2_form().table().params();
  return table;
}

const std::array<std::string_view, 9>& extra_sensitive_flags() {
  static constexpr std::array<std::string_view, 9> flags{
      "--http-passwd",        "--https-passwd",       "--ftp-passwd",
      "--all-proxy-passwd",   "--http-proxy-passwd",  "--https-proxy-passwd",
      "--ftp-proxy-passwd",   "--rpc-secret",         "--rpc-passwd",
  };
  return flags;
}

std::vector<std::string_view> sensitive_flags() {
  std::vector<std::string_view> out = aria2_form().table().sensitive_flags();
  for (auto flag : extra_sensitive_flags()) out.push_back(flag);
  return out;
}

}  // namespace features::aria2::registry

/*
 * Serves the parameter rows and the credential options from bilibili_form(); the rows are copied
 * once, on the first call to params().
 */
#include "features/bilibili/registry.hpp"

#include "features/bilibili/types.hpp"

namespace features::bilibili {

const std::vector<core::registry::ParamMeta>& params() {
  static const std::vector<core::registry::ParamMeta> table = bilibili_form().table().params();
  return table;
}

std::vector<std::string_view> sensitive_flags() { return bilibili_form().table().sensitive_flags(); }

}  // namespace features::bilibili

#include "features/bilibili/feature.hpp"

#include "features/bilibili/commands.hpp"
#include "features/bilibili/login.hpp"
#include "features/bilibili/messages.hpp"
#include "features/bilibili/types.hpp"

namespace features::bilibili {

namespace {

const core::feature::HeadlessOption kHeadlessOptions[] = {
    {"--bilibili-login-origin", "ORIGIN", "origin of the Bilibili QR login service",
     [](const std::string& v) { return set_login_origin(v); }},
    {"--bilibili-api-origin", "ORIGIN", "origin of the Bilibili account API",
     [](const std::string& v) { return set_api_origin(v); }},
    {"--bilibili-site-url", "URL", "address of the Bilibili site the login data names",
     [](const std::string& v) { return set_site_url(v); }},
};

}  // namespace

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.held_tools = {core::deps::ToolName::Bbdown};
  module.register_commands = commands::register_commands;
  module.messages = messages();
  module.headless_options = kHeadlessOptions;
  module.forms = {bilibili_form().table()};
  return module;
}

}  // namespace features::bilibili

#pragma once
// What both hosts share of their own services (the calls that are not core
// commands): window.*, dialog.*, opener.*, path.downloadDir.

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

// True for the host's own service names ("window.minimize", "dialog.open", ...).
bool is_host_service(const std::string& name);

// The user's Downloads folder itself (not created), as a JSON string.
core::Result<core::Json> download_dir_answer();

// opener.openUrl opens only http, https, mailto and tel addresses.
bool opener_url_allowed(const std::string& url);

}  // namespace app

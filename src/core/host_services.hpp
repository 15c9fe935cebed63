#pragma once
// The host's own services as rows of the command table ("window.*",
// "dialog.*", "opener.*", "path.downloadDir"): each reads its arguments like
// any command and calls the host interface on the main thread.

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/command_table.hpp"

namespace core::host_services {

void register_commands(CommandTable& table);

// The user's Downloads folder itself (not created), as a JSON string.
base::Result<base::Json> download_dir_answer();

// opener.openUrl opens only http, https, mailto and tel addresses.
bool opener_url_allowed(const std::string& url);

}  // namespace core::host_services

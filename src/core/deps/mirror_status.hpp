#pragma once
// The mirror's packages beside the application-managed copies: which
// installed package differs from what the mirror offers.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace core::deps {

struct MirrorDependencyStatus {
  ToolName tool{};
  MirrorPackage package;
  std::optional<std::string> installed_version;
  bool update_available = false;
};

// The eight keys, in record order.
base::Json to_json(const MirrorDependencyStatus& status);

// True when the record differs from the package: another version text, or
// another digest regardless of the letter case.
bool differs_from_package(const ManagedDependency& installed, const MirrorPackage& package);

// One entry per package, in tool order, with the records found in the
// managed directories.
std::vector<MirrorDependencyStatus> mirror_statuses(const core::AppHandle& app, const MirrorPackages& packages);

// Body of the command `dependency_mirror_status`.
boost::asio::awaitable<base::Result<base::Json>> dependency_mirror_status(core::AppHandle app);

}  // namespace core::deps

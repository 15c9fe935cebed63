/*
 * Reports, for each package the mirror offers, which version is installed and whether the two
 * differ. dependency_mirror_status downloads the manifest, mirror_statuses pairs its packages with
 * the records in the managed directories, and to_json shapes the entries of the answer. It only
 * reads, and it doesn't take the install permit.
 */
#include "core/deps/mirror_status.hpp"
#include "base/text.hpp"

#include "core/deps/mirror_client.hpp"
#include "core/deps/resolve.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

namespace {

using base::ascii_lower;

}  // namespace

base::Json to_json(const MirrorDependencyStatus& status) {
  base::Json exes = base::Json::object();
  for (const auto& [tool, rel] : status.package.dependency.executables) exes[std::string(tool_name_text(tool))] = rel;
  base::Json j = base::Json::object();
  j["tool"] = status.tool;
  j["version"] = status.package.dependency.version;
  j["fileName"] = status.package.dependency.file_name;
  j["sha256"] = status.package.dependency.sha256;
  j["executables"] = std::move(exes);
  j["size"] = status.package.size;
  // A null, rather than a missing key, marks a tool without an installed record.
  j["installedVersion"] = status.installed_version ? base::Json(*status.installed_version) : base::Json(nullptr);
  j["updateAvailable"] = status.update_available;
  return j;
}

// Versions are compared as text, without order: installed "2.0" against an offered "1.9" also
// counts as different. With equal versions, digests "AB12" and "ab12" match, while a rebuilt
// package with a new digest does not.
bool differs_from_package(const ManagedDependency& installed, const MirrorPackage& package) {
  return installed.version != package.dependency.version ||
         ascii_lower(installed.sha256) != ascii_lower(package.dependency.sha256);
}

std::vector<MirrorDependencyStatus> mirror_statuses(const core::AppHandle& app, const MirrorPackages& packages) {
  std::vector<MirrorDependencyStatus> out;
  for (const auto& [tool, package] : packages) {
    // These defaults remain when there is no managed directory or no record in it, so a tool that
    // isn't installed shows no update available.
    MirrorDependencyStatus status{tool, package, std::nullopt, false};
    if (auto dir = managed_directory(app, tool)) {
      if (auto record = installed_dependency(*dir)) {
        status.installed_version = record->version;
        status.update_available = differs_from_package(*record, package);
      }
    }
    out.push_back(std::move(status));
  }
  return out;
}

boost::asio::awaitable<base::Result<base::Json>> dependency_mirror_status(core::AppHandle app) {
  auto op = fetch_mirror_packages(app);
  base::Result<MirrorPackages> packages = co_await std::move(op);
  if (!packages) co_return base::err(packages.error());
  base::Json list = base::Json::array();
  for (const auto& status : mirror_statuses(app, *packages)) list.push_back(to_json(status));
  co_return list;
}

}  // namespace core::deps

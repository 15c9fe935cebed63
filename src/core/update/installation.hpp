#pragma once
// The installation an update replaces: the prefix P of the running
// executable P/bin/<name>, with its resources in P/share/kelvaro. The new
// tree is staged in a directory inside P and moved in by renames, so each
// file is replaced in one step; P/share/kelvaro is swapped whole in one
// step. Any failure puts back what was moved; a journal written before the
// first rename lets the next start finish or roll back an update that a
// crash cut short.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/update/package.hpp"

namespace core::update {

struct Installation {
  std::filesystem::path prefix;
  std::string executable_name;  // the file name below P/bin
};

inline constexpr const char* kResourceSubdir = "share/kelvaro";

// The installation of `executable` (an absolute path), or why the running
// copy is not one (a build tree, a loose executable).
base::Result<Installation> locate_installation(const std::filesystem::path& executable);

// A fresh staging directory inside the prefix (".kelvaro-update-XXXXXX").
// Its failure is the reason the installation cannot be written.
base::Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& prefix);

// Called before each step that changes the installation, with the
// relative path it is about to replace ("journal.json" for the last step,
// the removal of the journal); an error stops the installation
// there (and everything done is rolled back). Tests use it to fail midway.
using InstallStepHook = std::function<base::Status(const std::string& relative)>;

// Moves the extracted tree `staged` (below the staging directory `staging`)
// into `prefix`: first P/share/kelvaro as a whole, then every other file and
// link (those in bin/ last), each renamed over its target. On failure the
// installation is as it was before.
base::Status install_tree(const std::filesystem::path& staged, const std::vector<PackageEntry>& entries,
                          const std::filesystem::path& prefix, const std::filesystem::path& staging,
                          const InstallStepHook& before_step = {});

// Holds the staging directory for this process (an exclusive lock on it,
// which the start-up leaves alone) until fd is closed.
base::Status lock_staging_dir(const std::filesystem::path& staging, int& fd);

// At start-up, before anything uses the installation: every staging
// directory in prefix that no running update holds is settled and removed.
// One with a journal is finished when `running` (the program now running)
// is a file that update brought, else rolled back; so the installation is
// the whole old release or the whole new one.
void recover_installation(const std::filesystem::path& prefix, const std::filesystem::path& running);

}  // namespace core::update

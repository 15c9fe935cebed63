#pragma once
// The application's own temporary folders in the system's temporary folder
// (a torrent task's preparation folder, for one): each is noted in the data
// folder when it is made, so that a start after a crash removes exactly the
// folders this installation's earlier run left, never another program's.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "core/app.hpp"

namespace core::scratch {

// A new, empty, owner-only folder "<prefix>XXXXXX" in the system's
// temporary folder, noted for the next start; the error is the system's
// text.
base::Result<std::filesystem::path> make_dir(const core::AppHandle& app, std::string_view prefix);

// At start-up, under the instance lock: removes every noted folder that is
// still there, then the notes.
void remove_left_dirs(const core::AppHandle& app);

}  // namespace core::scratch

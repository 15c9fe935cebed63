#pragma once
// The desktop services the window hands its requests to: the file chooser
// and the file manager. Main thread only.

#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app.hpp"

struct _GtkWindow;

namespace host::gtk {

// A modal file chooser over `parent` (may be null); gives the chosen path,
// the chosen paths when several may be chosen, or null when none was.
void show_file_dialog(_GtkWindow* parent, const core::DialogRequest& request,
                      std::function<void(base::Result<base::Json>)> respond);

// Asks the file manager (org.freedesktop.FileManager1 on the session bus)
// to show the item: `done(false)` when the item is not there, the session
// has no bus or no file manager answers.
void show_in_file_manager(const std::string& path, std::function<void(bool shown)> done);

}  // namespace host::gtk

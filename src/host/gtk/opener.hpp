#pragma once
// The desktop opener behind the window: addresses and files handed to the
// desktop's application for them, items shown in the file manager
// (org.freedesktop.FileManager1 on the session bus) or their folder opened
// when none answers, and the process's shared session-bus connection these
// go through. Main thread only, after gtk_init.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

struct _GtkWindow;

namespace host::gtk {

// Takes the process's shared session-bus connection (when the session has a
// bus) and keeps it quiet: a bus that goes away does not end the program.
// Called once GTK has made it, before anything else uses it.
void hold_session_bus();

// Hands a URI to the desktop's application for it, over `parent` (may be
// null); `what` is the error text when GTK gives none.
base::Status show_uri(_GtkWindow* parent, const char* uri, const char* what);

// Opens a local path with the desktop's application for it; with `reveal`
// the folder that holds it.
base::Status open_local_path(_GtkWindow* parent, const std::string& path, bool reveal);

// The window an application opened for a reveal goes over, asked when it
// is opened: null for none, nothing once the window's host has gone.
using ParentWindow = std::function<std::optional<_GtkWindow*>()>;

// Asks the file manager to show the item; opens its folder when none
// answers. A bus that does not answer holds it a few seconds at most.
void reveal_in_file_manager(const std::string& path, ParentWindow parent, std::function<void(base::Status)> done);

// Expands the field codes of a desktop entry's Exec line for one local
// file. As GIO does, the file's path stands for its URI too.
std::vector<std::string> expand_exec(const char* exec, const std::string& path);

}  // namespace host::gtk

#pragma once
// The page's URL scheme ("kelvaro://app/…"): every request is answered from
// the configuration's asset table, compressed or not as the request
// accepts, each HTML answer with its content security policy.

#include "host/gtk/assets.hpp"

struct _WebKitWebContext;

namespace host::gtk {

// Registers the scheme on a web context, as a secure origin that may be
// fetched from itself. The configuration must outlive the context.
void register_page_scheme(_WebKitWebContext* context, const AppConfig& config);

}  // namespace host::gtk

#pragma once
// The musicdl command line that corresponds to the music page's form, for
// display only (searches and downloads run the adapter script).

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "features/music/types.hpp"

namespace features::music::cli {

// "musicdl" and the quoted options for keyword (-k), playlist (-p),
// sources (-m) and the four option objects (-i -r -c -s); the values after
// -i and -r, and credentials inside a "--proxy=" URL, are masked.
base::Result<std::string> equivalent_preview(const MusicdlPreviewRequest& request);

// Appends flag and the compact JSON of `object`, unless it has no key.
base::Status push_json_object(std::vector<std::string>& args, std::string_view flag, const base::Json& object);

// Text without the ECMAScript white space and line terminators at its ends
// (U+FEFF included, U+0085 not).
std::string_view js_trim(std::string_view text);

}  // namespace features::music::cli

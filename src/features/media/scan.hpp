#pragma once
// Scanning picked files and folders for media files: the folder walk, the
// media and text subtitle extensions, and the expansion of a list of inputs
// into the files a media task takes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace features::media::scan {

// The media files below a directory, depth first in the order the file
// system lists them: hidden names and symbolic links skipped, files kept by
// their extension (ASCII case-insensitive). The first unreadable directory
// anywhere below ends the walk with its error.
base::Result<std::vector<std::filesystem::path>> media_files_in(const std::filesystem::path& dir);

// The path's extension is one of the 15 text subtitle extensions.
bool is_text_subtitle_file(const std::filesystem::path& path);

// Files stay as named (a text subtitle file only when allowed); folders give
// their media files (text subtitles dropped unless allowed). Sorted by text,
// without repeats. The error of the first failing input; a path holding NUL
// is refused before any is looked at.
base::Result<std::vector<std::string>> expand_media_inputs(const std::vector<std::string>& inputs,
                                                           std::optional<bool> allow_subtitles);
// The same files by their real names, in the same order: a name found in a
// folder that is not UTF-8 keeps its own bytes here, where the list above
// holds its text.
base::Result<std::vector<std::filesystem::path>> expand_media_paths(const std::vector<std::string>& inputs,
                                                                    std::optional<bool> allow_subtitles);

// Body of `media_scan_inputs`: the files of expand_media_paths as a JSON
// array, each in the form of query::path_json.
base::Result<base::Json> media_scan_inputs(const std::vector<std::string>& inputs, bool include_subtitles);

}  // namespace features::media::scan

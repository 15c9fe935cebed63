#pragma once
// Looking inside one media file: the inspection summary (MediaInfo, or
// FFprobe where MediaInfo is missing) and the stream probe of the
// editing-compatible conversion, each a query under the process-wide gate.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/adapter.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "features/media/adapter.hpp"

namespace features::media::inspect {

// ---------------------------------------------------------------- inspection

// The readable summary of a MediaInfo JSON document, in the current language.
base::Result<std::string> media_info_summary(const base::Json& doc, std::string_view path);

// Body of `inspect_media`: {"path","summary"}, with the tools `tools` finds.
boost::asio::awaitable<base::Result<base::Json>> inspect_media(std::string path, core::adapter::ToolLookup tools);

// ---------------------------------------------------------------- stream probe

// The codec names of FFprobe's stream list.
adapter::PrProbe streams_from_probe(const base::Json& doc);

// Runs FFprobe on one file under the query gate and reads its streams.
boost::asio::awaitable<base::Result<adapter::PrProbe>> probe_streams(std::filesystem::path ffprobe,
                                                                     std::filesystem::path file);

}  // namespace features::media::inspect

#pragma once
// The encoder names of the resolved FFmpeg ("ffmpeg -hide_banner -encoders").

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace core::deps {

// The names of the encoder lines of a listing, sorted byte-wise, no repeats.
std::vector<std::string> parse_encoder_list(std::string_view listing);

// Runs the FFmpeg that resolve_tool chooses. Errors: "FFmpeg not found", the
// system's text when it cannot start, the read-failed message on a non-zero
// exit. Runs on the calling coroutine's executor.
boost::asio::awaitable<base::Result<std::vector<std::string>>> ffmpeg_encoders(core::AppHandle app);

// Body of the command `ffmpeg_encoders`: the same list as a JSON array.
boost::asio::awaitable<base::Result<base::Json>> ffmpeg_encoders_command(core::AppHandle app);

}  // namespace core::deps

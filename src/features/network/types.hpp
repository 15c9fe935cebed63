#pragma once
// The web-video form as the core reads it from a form intent's data.

#include <cstdint>
#include <string>
#include <string_view>

#include <span>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "core/form.hpp"

namespace features::network {

enum class NetworkMode { video, audio, thumbnail, subtitles };

// One yt-dlp download as the form describes it. Texts are kept exactly as
// sent; they are trimmed where they are used.
struct NetworkIntent {
  std::string url;
  NetworkMode mode = NetworkMode::video;
  std::string output_template = "%(title)s [%(id)s].%(ext)s";
  std::string output_directory;
  std::string proxy;
  std::string format;
  std::string audio_format = "best";
  std::string subtitle_languages = "zh.*,en.*";
  std::string cookies_file;
  std::string playlist_items;
  std::uint32_t retries = 10;
  std::uint32_t concurrent_fragments = 4;
  bool embed_metadata = true;
  bool embed_thumbnail = false;
  bool embed_subtitles = false;
  bool write_info_json = false;
  bool no_playlist = false;
  bool verbose = false;

  friend bool operator==(const NetworkIntent&, const NetworkIntent&) = default;
};

std::string_view to_string(NetworkMode mode);

// Reads a mode: its lower-case name, or a one-key object naming it with a
// null value. The error describes what was wrong.
base::Result<NetworkMode> read_network_mode(const base::Json& value);

// The web-video form: one column per NetworkIntent field, in declared order.
const core::form::Form<NetworkIntent>& network_form();

// Reads the form: an object by key (unknown keys ignored, missing keys take
// their defaults, null or a wrong JSON type is an error) or an array by
// position (at most one element per field). The error is a description of
// the fault.
base::Result<NetworkIntent> read_network_intent(const base::Json& value);

// The form as an object in the page's keys, fields in declared order and the
// mode by its name; read_network_intent reads it back unchanged.
base::Json write_network_intent(const NetworkIntent& intent);

// The form a new page starts with: a default NetworkIntent written out.
base::Json network_form_defaults();

}  // namespace features::network

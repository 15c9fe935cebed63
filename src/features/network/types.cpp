/*
 * Ties the web-video form to its JSON shape through one static table of columns, which also
 * carries a field's yt-dlp option where it has one. Reading, writing and the defaults go through
 * network_form(), and the mode names go through kModes, so both directions share one definition.
 */
#include "features/network/types.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"

namespace features::network {

namespace {

// The count 4 has to match the rows below. The same names serve both directions: "audio" reads as
// NetworkMode::audio and that mode is written as "audio", so changing a name changes the accepted
// input as well as the output.
constexpr base::Names<NetworkMode, 4> kModes{"enum NetworkMode", {{
    {NetworkMode::video, "video"}, {NetworkMode::audio, "audio"}, {NetworkMode::thumbnail, "thumbnail"},
    {NetworkMode::subtitles, "subtitles"},
}}};

}  // namespace

const core::form::Form<NetworkIntent>& network_form() {
  using I = NetworkIntent;
  using core::form::column;
  using core::form::Stored;
  using core::form::boolean;
  using core::form::text;
  using core::form::u32;
  // Built on the first call and shared from then on. A form may also arrive as an array by
  // position, so moving a column changes which field an element fills: counted from zero, element
  // 1 is the mode.
  static const core::form::Form<I> form("network", "struct NetworkIntent", {
      column("url", &I::url, text()),
      column("mode", &I::mode, core::form::choice(kModes)),
      column("outputTemplate", &I::output_template, text(), "-o"),
      column("outputDirectory", &I::output_directory, text(), "-P"),
      column("proxy", &I::proxy, text(), "--proxy", Stored::blank),
      column("format", &I::format, text(), "-f"),
      column("audioFormat", &I::audio_format, text(), "--audio-format"),
      column("subtitleLanguages", &I::subtitle_languages, text(), "--sub-langs"),
      column("cookiesFile", &I::cookies_file, text(), "--cookies"),
      column("playlistItems", &I::playlist_items, text(), "-I"),
      column("retries", &I::retries, u32(), "--retries"),
      column("concurrentFragments", &I::concurrent_fragments, u32(), "--concurrent-fragments"),
      column("embedMetadata", &I::embed_metadata, boolean(), "--embed-metadata"),
      column("embedThumbnail", &I::embed_thumbnail, boolean(), "--embed-thumbnail"),
      column("embedSubtitles", &I::embed_subtitles, boolean(), "--embed-subs"),
      column("writeInfoJson", &I::write_info_json, boolean(), "--write-info-json"),
      column("noPlaylist", &I::no_playlist, boolean(), "--no-playlist"),
      column("verbose", &I::verbose, boolean(), "--verbose"),
  });
  return form;
}

std::string_view to_string(NetworkMode mode) { return kModes.name(mode); }

base::Result<NetworkMode> read_network_mode(const base::Json& value) { return kModes.read(value); }

base::Result<NetworkIntent> read_network_intent(const base::Json& value) { return network_form().read(value); }

base::Json write_network_intent(const NetworkIntent& intent) { return network_form().write(intent); }

base::Json network_form_defaults() { return network_form().table().defaults; }

}  // namespace features::network

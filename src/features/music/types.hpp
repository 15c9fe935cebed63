#pragma once
// The music feature's records: the three requests of the music page, the
// hits of a search as the adapter script reports them, and the answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace features::music {

// ---------------------------------------------------------------- requests

// What the three requests share: the music sources and the four settings
// objects of musicdl's clients. The page sends them beside each request's
// own fields, in one flat object.
struct MusicdlClients {
  std::vector<std::string> music_sources;
  base::Json init_music_clients_cfg = base::Json::object();
  base::Json requests_overrides = base::Json::object();
  base::Json clients_threadings = base::Json::object();
  base::Json search_rules = base::Json::object();
};

struct MusicdlSearchRequest {
  std::string keyword;
  MusicdlClients clients;
  std::optional<std::string> output_directory;
  std::optional<std::string> cookies_file;
  std::uint64_t search_size_per_source = 0;
};

struct MusicdlPlaylistRequest {
  std::string playlist_url;
  MusicdlClients clients;
  std::optional<std::string> output_directory;
  std::optional<std::string> cookies_file;
  bool downsample = false;
};

struct MusicdlPreviewRequest {
  std::string keyword;
  std::string playlist_url;
  MusicdlClients clients;
};

// Readers of the commands' "request" argument: an object by key (unknown
// keys skipped, a missing required field named) or an array by position.
// The error is the reader's description of the fault.
base::Result<MusicdlSearchRequest> read_search_request(const base::Json& value);
base::Result<MusicdlPlaylistRequest> read_playlist_request(const base::Json& value);
base::Result<MusicdlPreviewRequest> read_preview_request(const base::Json& value);

// Compact JSON objects, every field in declared order (absent texts as null).
base::Json to_json(const MusicdlSearchRequest& r);
base::Json to_json(const MusicdlPlaylistRequest& r);

// ---------------------------------------------------------------- results

struct MusicdlSearchResult {
  std::uint64_t index = 0;
  std::string song_name;
  std::string singers;
  std::string album;
  std::string extension;
  std::string file_size;
  std::optional<double> file_size_bytes;
  std::string duration;
  std::optional<std::uint64_t> bitrate;
  std::string codec;
  std::optional<std::uint64_t> sample_rate;
  std::optional<std::uint64_t> channels;
  std::string source;
  std::string root_source;
  std::optional<std::string> cover_url;
  bool lossless = false;
  bool operator==(const MusicdlSearchResult&) const = default;
};

struct MusicdlAdapterOutput {
  std::vector<MusicdlSearchResult> results;
};

struct MusicdlSearchResponse {
  std::string session_id;
  std::vector<MusicdlSearchResult> results;
};

// All sixteen keys in order; absent values as null.
base::Json to_json(const MusicdlSearchResult& r);
base::Json to_json(const MusicdlSearchResponse& r);

base::Result<MusicdlSearchResult> read_search_result(const base::Json& value);
base::Result<MusicdlAdapterOutput> read_adapter_output(const base::Json& value);

// One output line of the adapter read as a MusicdlAdapterOutput: the whole
// line one JSON value (JSON white space around it allowed), no key given
// twice in any object. Nothing for every other line.
std::optional<MusicdlAdapterOutput> adapter_output_from_line(std::string_view line);

// {"taskId": ...}
struct TaskSubmitResult {
  std::string task_id;
};
base::Json to_json(const TaskSubmitResult& r);

}  // namespace features::music

/*
 * Asks the resolved FFmpeg for its encoders and turns the text it prints into a sorted list of
 * names. ffmpeg_encoders() finds the program, runs it and hands its output to
 * parse_encoder_list(); the command version wraps the same list as JSON.
 */
#include "core/deps/encoders.hpp"
#include "base/text.hpp"

#include <algorithm>

#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/probe.hpp"

namespace core::deps {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool flag_field(std::string_view word) {
  if (word.size() != 6) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return std::string_view(".VASDFTIXB").find(c) != std::string_view::npos; });
}

}  // namespace

std::vector<std::string> parse_encoder_list(std::string_view listing) {
  // The views below point into this string, so it has to outlive the loop; names are copied out of
  // it.
  std::string text = base::utf8_lossy(listing);
  std::vector<std::string> names;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a line feed is still read, and then ends the loop.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

    std::string_view words[2];
    int count = 0;
    std::size_t i = 0;
    while (count < 2 && i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // Blanks at the end of a line give an empty run, which is not counted as a word.
      if (i > start) words[count++] = line.substr(start, i - start);
    }
    // For " V....D libx264 H.264", the words are "V....D" and "libx264"; the first has six allowed
    // characters, so "libx264" is kept.
    if (count == 2 && flag_field(words[0])) names.emplace_back(words[1]);
  }
  std::sort(names.begin(), names.end());
  // unique() drops only neighbouring repeats, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>> ffmpeg_encoders(core::AppHandle app) {
  auto ffmpeg = resolve_tool(app, ToolName::Ffmpeg);
  if (!ffmpeg) co_return base::err(core::translate_message("backend.deps.ffmpegNotFound"));
  core::process::ProbeOptions options;
  options.args = {"-hide_banner", "-encoders"};
  options.path_env = command_path();
  auto run = co_await core::process::run_probe(ffmpeg->path, std::move(options));
  // This error means the probe gave no result; a run that ended badly is told apart below.
  if (!run) co_return base::err(run.error());
  if (!run->success()) co_return base::err(core::translate_message("backend.deps.ffmpegEncodersReadFailed"));
  co_return parse_encoder_list(run->out);
}

boost::asio::awaitable<base::Result<base::Json>> ffmpeg_encoders_command(core::AppHandle app) {
  auto list = co_await ffmpeg_encoders(app);
  if (!list) co_return base::err(list.error());
  co_return base::Json(*list);
}

}  // namespace core::deps

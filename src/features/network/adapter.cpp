/*
 * Turns a network form or a hand-typed argument list into what is needed to run yt-dlp. A form
 * goes through read_checked_form, then build_argv lays out the options; a manual list is taken
 * over as it stands. In both cases plan adds the ffmpeg location first and makes the redacted twin
 * afterwards, so the two lists match entry for entry. probe_argv reuses the same form check and
 * option builder for short queries, and parse_progress works the other way, reading yt-dlp's
 * output lines. No state is kept between calls apart from constant tables.
 */
#include "features/network/adapter.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"
#include "base/text.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "core/language.hpp"

namespace features::network {

namespace {

std::string_view trim_view(std::string_view s) { return base::trim_unicode_space(s); }

// Strips the front only. unicode_space_at gives the byte length of the space found at the start,
// so a multi-byte space is removed whole, and 0 ends the loop.
std::string_view trim_start_view(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = base::unicode_space_at(s, 0)) > 0;) s.remove_prefix(n);
  return s;
}

// A blank value drops the option as well, so yt-dlp is not handed an option without its argument.
// The value goes in trimmed.
void add_pair(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  auto v = trim_view(value);
  if (v.empty()) return;
  argv.emplace_back(option);
  argv.emplace_back(v);
}

// Keeps empty pieces and returns at least one: "a//b" split at '/' gives "a", "", "b", and an
// empty text gives one empty piece. The pieces are views into s, so the text behind s must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---------------------------------------------------------------- title

constexpr std::string_view kYoutubeMain = "youtube.com";
constexpr std::string_view kYoutubeShort = "youtu.be";
constexpr std::string_view kYoutubeEmbed = "youtube-nocookie.com";

// Matches the domain itself or a subdomain of it. The dot test stops lookalikes: "m.youtube.com"
// has '.' just before the suffix and passes, while "notyoutube.com" has 't' there and fails. The
// comparison is case-sensitive, so the caller lower-cases the host first.
bool host_is(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> youtube_id(std::string_view u) {
  while (u.starts_with("https://")) u.remove_prefix(8);
  while (u.starts_with("http://")) u.remove_prefix(7);
  // The fragment goes first, so that a '?' or "v=" inside it is not mistaken for a query.
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string_view location = u, query;
  if (auto q = u.find('?'); q != std::string_view::npos) {
    location = u.substr(0, q);
    query = u.substr(q + 1);
  }
  std::string host;
  std::optional<std::string_view> path;
  // Without a slash, host_view takes the whole location, since substr accepts npos as its length,
  // and path stays unset. An address that ends in a slash has a path that is set but empty.
  auto slash = location.find('/');
  std::string_view host_view = location.substr(0, slash);
  if (slash != std::string_view::npos) path = location.substr(slash + 1);
  host.reserve(host_view.size());
  for (char c : host_view) host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);

  if (host_is(host, kYoutubeMain) || host_is(host, kYoutubeEmbed)) {
    // The query is tried before the path. A "v" with an unusable value does not end the search:
    // later pairs and then the path still get their turn. For "watch?list=x&v=abcdefghijk" the
    // first pair is passed over and the second gives the id.
    for (auto piece : split(query, '&')) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_view(piece.substr(0, eq)) != "v") continue;
      if (auto id = valid_youtube_id(trim_view(piece.substr(eq + 1)))) return id;
    }
    if (path) {
      auto segments = split(*path, '/');
      // Looks at neighbouring segments, a marker and then the id: "shorts/abcdefghijk" has its
      // marker at index 0 and its id at index 1. Starting at 1 keeps i - 1 in range, and a path
      // with a single segment skips the loop.
      for (std::size_t i = 1; i < segments.size(); ++i) {
        auto marker = trim_view(segments[i - 1]);
        if (marker != "v" && marker != "live" && marker != "embed" && marker != "shorts") continue;
        if (auto id = valid_youtube_id(trim_view(segments[i]))) return id;
      }
    }
    return std::nullopt;
  }
  if (host_is(host, kYoutubeShort)) {
    if (!path) return std::nullopt;
    // On the short host the first segment that is not blank decides. If it is no valid id the
    // answer is nothing, and later segments are not tried.
    for (auto segment : split(*path, '/')) {
      auto t = trim_view(segment);
      if (t.empty()) continue;
      return valid_youtube_id(t);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The mode picks a pair of message keys and the address decides between them. An audio task with a
// recognised id reads "YouTube audio download <id>" in English; otherwise it is "Download audio"
// followed by the address.
std::string plan_title(NetworkMode mode, std::string_view url) {
  std::string_view with_id, without_id;
  switch (mode) {
    case NetworkMode::video:
      with_id = "backend.network.adapter.title_youtube_video";
      without_id = "backend.network.adapter.title_video";
      break;
    case NetworkMode::audio:
      with_id = "backend.network.adapter.title_youtube_audio";
      without_id = "backend.network.adapter.title_audio";
      break;
    case NetworkMode::thumbnail:
      with_id = "backend.network.adapter.title_youtube_thumbnail";
      without_id = "backend.network.adapter.title_thumbnail";
      break;
    case NetworkMode::subtitles:
      with_id = "backend.network.adapter.title_youtube_subtitle";
      without_id = "backend.network.adapter.title_subtitle";
      break;
  }
  if (auto id = youtube_id(url)) return core::translate_message(with_id, {{"id", *id}});
  return fmt::format("{} {}", core::translate_message(without_id), url);
}

// A trimmed address yt-dlp would take for an option.
bool looks_like_option(std::string_view url) { return url.starts_with('-'); }

// ---------------------------------------------------------------- numbers

// Decimal floating-point text: [+-] digits [. digits] [(e|E) [+-] digits],
// with digits on at least one side of the point.
std::optional<double> parse_decimal(std::string_view s) {
  // The whole text is checked by hand before from_chars sees it, because from_chars would also
  // take words such as "inf" and "nan" and would refuse a leading '+'. "5." and ".5" pass; ".",
  // "1e" and "5 x" do not.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  // The sign is left out here and put back at the return.
  auto text = s.substr(body);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a float reader would.
    bool huge = false;
    // from_chars gives no value when out of range, so the text tells which end was passed. Only
    // digits before the exponent count: "1e999" has a nonzero digit and no minus in its exponent
    // and gives infinity, while "1e-999" gives 0.
    for (char c : text) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') huge = true;
    }
    auto e = text.find_first_of("eE");
    bool neg_exp = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    value = (huge && !neg_exp) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// One table serves both directions, so to_string and read_probe_kind agree on the names. A new
// kind needs a row here and a new count in the type.
constexpr base::Names<ProbeKind, 3> kProbeKinds{"enum ProbeKind", {{
    {ProbeKind::formats, "formats"}, {ProbeKind::metadata, "metadata"}, {ProbeKind::cookie, "cookie"},
}}};

}  // namespace

// ---------------------------------------------------------------- public

std::string_view to_string(ProbeKind kind) { return kProbeKinds.name(kind); }

base::Result<ProbeKind> read_probe_kind(const base::Json& value) { return kProbeKinds.read(value); }

// Fills the list from the form without checking it. The address stands as a bare argument with no
// "--" before it, so callers must already have refused one that starts with '-'; read_checked_form
// does that.
std::vector<std::string> build_argv(const NetworkIntent& intent, const NetworkCtx& ctx) {
  std::vector<std::string> argv;
  if (ctx.deno && !ctx.deno->empty()) {
    argv.emplace_back("--js-runtimes");
    argv.push_back("deno:" + *ctx.deno);
  }
  // The form's options as their columns name them.
  using I = NetworkIntent;
  const auto& form = network_form();
  // The three helpers take a member pointer, which both finds the option name in the form's table
  // and reads the value from the intent. Text options vanish when blank and switches when false,
  // but counts are written even when they are 0.
  auto pair = [&](std::string I::*member) { add_pair(argv, form.flag(member), intent.*member); };
  auto count = [&](std::uint32_t I::*member) {
    argv.emplace_back(form.flag(member));
    argv.push_back(std::to_string(intent.*member));
  };
  auto on = [&](bool I::*member) {
    if (intent.*member) argv.emplace_back(form.flag(member));
  };
  pair(&I::proxy);
  pair(&I::cookies_file);
  pair(&I::output_directory);
  pair(&I::output_template);
  pair(&I::format);
  pair(&I::playlist_items);
  count(&I::retries);
  count(&I::concurrent_fragments);
  on(&I::no_playlist);
  on(&I::embed_metadata);
  on(&I::embed_thumbnail);
  on(&I::embed_subtitles);
  on(&I::write_info_json);
  on(&I::verbose);
  switch (intent.mode) {
    case NetworkMode::video: break;
    case NetworkMode::audio: {
      argv.emplace_back("-x");
      argv.emplace_back(form.flag(&I::audio_format));
      auto format = trim_view(intent.audio_format);
      // "-x" alone leaves the format open, so a blank choice is written out as "best".
      argv.emplace_back(format.empty() ? std::string_view("best") : format);
      break;
    }
    case NetworkMode::thumbnail:
      argv.emplace_back("--skip-download");
      argv.emplace_back("--write-thumbnail");
      break;
    case NetworkMode::subtitles:
      argv.emplace_back("--skip-download");
      argv.emplace_back("--write-subs");
      pair(&I::subtitle_languages);
      break;
  }
  argv.emplace_back(trim_view(intent.url));
  append_ffmpeg_location(argv, ctx);
  return argv;
}

// Both spellings are looked for, as two arguments and joined with '=', so a location typed into a
// manual list wins over the resolved one. Calling this twice adds the option once.
void append_ffmpeg_location(std::vector<std::string>& argv, const NetworkCtx& ctx) {
  if (!ctx.ffmpeg || ctx.ffmpeg->empty()) return;
  for (const auto& a : argv)
    if (a == "--ffmpeg-location" || a.starts_with("--ffmpeg-location=")) return;
  argv.emplace_back("--ffmpeg-location");
  argv.push_back(*ctx.ffmpeg);
}

namespace {

// yt-dlp's credential options, beyond the form's table.
constexpr std::string_view kCredentialFlags[] = {
    "-p", "--password", "--video-password", "--ap-password", "--client-certificate-password", "-2", "--twofactor",
};

// Field names are compared trimmed and in lower case, so "COOKIE : a=b" counts as a credential. A
// header without a colon does not.
bool header_is_credential(std::string_view header) {
  auto colon = header.find(':');
  if (colon == std::string_view::npos) return false;
  std::string name;
  for (char c : trim_view(header.substr(0, colon)))
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

// "Cookie: a=b" -> "Cookie: ***": the field name, its colon and the blanks
// after it stay.
std::string mask_header(std::string_view header) {
  // Needs a header with a colon, which header_is_credential has established before each call. In
  // "Cookie: a=b" the colon is at 6 and the value starts at 8, so the first 8 bytes are kept.
  auto colon = header.find(':');
  std::size_t value = colon + 1;
  while (value < header.size() && (header[value] == ' ' || header[value] == '\t')) ++value;
  return std::string(header.substr(0, value)) + "***";
}

}  // namespace

// Works in two passes. The core masks the options whose whole value is secret, then the loop
// treats --add-header, where the field name decides and should stay readable. The loop indexes
// argv and out together, which relies on both having the same length.
std::vector<std::string> redact_argv(const std::vector<std::string>& argv) {
  std::vector<std::string_view> flags = network_form().table().sensitive_flags();
  flags.insert(flags.end(), std::begin(kCredentialFlags), std::end(kCredentialFlags));
  auto out = core::adapter::redact_argv(argv, flags);
  constexpr std::string_view kHeader = "--add-header";
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string_view a = argv[i];
    // The header is read from argv rather than out, so the mask is built from the original text.
    // The extra step of i passes over the value, which would otherwise be examined as an option
    // itself.
    if (a == kHeader && i + 1 < out.size()) {
      if (header_is_credential(argv[i + 1])) out[i + 1] = mask_header(argv[i + 1]);
      ++i;
    } else if (a.size() > kHeader.size() && a.starts_with(kHeader) &&
               (a[kHeader.size()] == '=' || a[kHeader.size()] == ' ')) {
      // Skips the option and its one separator: "--add-header=Cookie: a=b" becomes
      // "--add-header=Cookie: ***".
      auto header = a.substr(kHeader.size() + 1);
      if (header_is_credential(header)) out[i] = std::string(a.substr(0, kHeader.size() + 1)) + mask_header(header);
    }
  }
  return out;
}

// network_submit stores this copy with the task, while the plan keeps the real arguments.
core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent) {
  using core::task::TaskIntent;
  if (intent.kind == TaskIntent::Kind::Manual) return TaskIntent::make_manual(redact_argv(intent.argv));
  return TaskIntent::make_form(network_form().table().stored_copy(intent.form));
}

std::optional<std::string> valid_youtube_id(std::string_view text) {
  if (text.size() != 11) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}

namespace {

PlanError invalid_intent(std::string detail) {
  return PlanError::of("backend.network.adapter.invalid_intent", "e", std::move(detail));
}

// Reads the form and checks its address; the shared first steps of planning
// and probing.
PlanResult<NetworkIntent> read_checked_form(const base::Json& data) {
  // The url below is a view into the form, so all checks on it come before the form is moved out.
  // Their order settles which error is reported when several apply.
  auto form = read_network_intent(data);
  if (!form) return invalid_intent(form.error());
  auto url = trim_view(form->url);
  // A line break in an address without a scheme is not seen as a link by
  // the argument check, so the form's address is checked here.
  if (!core::adapter::check_link(url)) return PlanError::control_character();
  if (url.empty()) return PlanError::of("backend.network.adapter.missing_url");
  if (looks_like_option(url)) return PlanError::of("backend.network.adapter.url_starts_with_dash");
  return std::move(form).value();
}

}  // namespace

PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent, const NetworkCtx& ctx,
                                            const core::adapter::OutputFolder& folder) {
  using core::adapter::AdapterPlan;
  using core::adapter::PlanWorkingDir;
  AdapterPlan p;
  p.program = "yt-dlp";
  p.pool = core::task::Pool::Download;

  if (intent.kind == core::task::TaskIntent::Kind::Manual) {
    // Stays true for an empty list too, so past this test the list has at least one entry and
    // front() below is valid.
    bool all_blank = true;
    for (const auto& a : intent.argv)
      if (!base::is_blank(a)) all_blank = false;
    if (all_blank) return PlanError::of("backend.network.adapter.empty_argv");
    p.argv = intent.argv;
    append_ffmpeg_location(p.argv, ctx);
    // Redaction follows the ffmpeg step, so the added option appears in both lists. The title
    // takes its command from the redacted list.
    p.argv_redacted = redact_argv(p.argv);
    p.title = core::translate_message("backend.network.adapter.manual_title",
                                      {{"command", p.argv_redacted.front()}});
    p.working_dir = PlanWorkingDir::inherit();
    return p;
  }

  auto read = read_checked_form(intent.form);
  if (auto* e = core::adapter::plan_error(read)) return *e;
  auto& form = std::get<NetworkIntent>(read);
  // Must come before build_argv: it changes the form in place, and the filled-in folder then
  // reaches the arguments, the output paths and the working directory alike.
  if (auto note = core::adapter::fill_output_folder(form.output_directory, folder))
    p.notes.push_back(std::move(*note));
  p.argv = build_argv(form, ctx);
  p.argv_redacted = redact_argv(p.argv);
  auto dir = trim_view(form.output_directory);
  if (!dir.empty()) {
    p.output_paths.emplace_back(dir);
    p.working_dir = PlanWorkingDir::at(std::string(dir));
  } else {
    p.working_dir = PlanWorkingDir::inherit();
  }
  p.title = plan_title(form.mode, trim_view(form.url));
  return p;
}

PlanResult<std::vector<std::string>> probe_argv(const core::task::TaskIntent& intent,
                                                const NetworkCtx& ctx, ProbeKind kind) {
  if (intent.kind == core::task::TaskIntent::Kind::Manual)
    return invalid_intent(core::translate_message("backend.network.adapter.probe_form_only"));
  auto read = read_checked_form(intent.form);
  if (auto* e = core::adapter::plan_error(read)) return *e;
  auto form = std::get<NetworkIntent>(std::move(read));
  // Leaving ffmpeg out makes the append step inside build_argv do nothing.
  NetworkCtx probe_ctx{ctx.deno, std::nullopt};

  std::vector<std::string> argv;
  // The cookie probe skips build_argv and takes only what affects access: the JavaScript runtime,
  // the proxy and the cookie file. It simulates and stops after the first playlist entry, so a
  // long playlist is not walked.
  if (kind == ProbeKind::cookie) {
    if (probe_ctx.deno && !probe_ctx.deno->empty()) {
      argv.emplace_back("--js-runtimes");
      argv.push_back("deno:" + *probe_ctx.deno);
    }
    const auto& columns = network_form();
    add_pair(argv, columns.flag(&NetworkIntent::proxy), form.proxy);
    add_pair(argv, columns.flag(&NetworkIntent::cookies_file), form.cookies_file);
    argv.emplace_back("--simulate");
    argv.emplace_back("--playlist-end");
    argv.emplace_back("1");
    argv.emplace_back(trim_view(form.url));
  } else {
    // Video mode adds no options of its own, so an audio or subtitle form does not bring its
    // extraction flags into the probe. The form here is a local copy and the caller's intent keeps
    // its mode.
    form.mode = NetworkMode::video;
    argv = build_argv(form, probe_ctx);
    if (kind == ProbeKind::formats) {
      argv.emplace_back("--list-formats");
    } else {
      argv.emplace_back("--skip-download");
      argv.emplace_back("--dump-single-json");
    }
  }
  // A probe runs without becoming a task, so it is refused here what
  // preview and submit refuse for a task.
  if (!core::adapter::check_arguments(argv)) return PlanError::control_character();
  return argv;
}

std::optional<core::task::TaskProgress> parse_progress(std::string_view line) {
  // A progress line may be redrawn with carriage returns, leaving several updates in one line. The
  // search runs from the end for the last piece that is not blank; if that piece is no download
  // update, earlier ones are not tried.
  auto pieces = split(line, '\r');
  std::string_view last;
  bool found = false;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!trim_view(*it).empty()) {
      last = trim_view(*it);
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  constexpr std::string_view kTag = "[download] ";
  if (!last.starts_with(kTag)) return std::nullopt;
  // The number may be padded, as in "[download]   4.5% of 10.00MiB at 1.00MiB/s". That line gives
  // 4.5 as the percent and "10.00MiB at 1.00MiB/s" as the detail.
  auto rest = trim_start_view(last.substr(kTag.size()));
  auto pct = rest.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  auto percent = parse_decimal(trim_view(rest.substr(0, pct)));
  if (!percent) return std::nullopt;
  core::task::TaskProgress progress;
  progress.percent = *percent;
  auto after = trim_view(rest.substr(pct + 1));
  // The detail is optional: a line that ends after the percent sign still reports progress.
  if (after.size() > 2 && after.starts_with("of ")) progress.detail = std::string(trim_view(after.substr(3)));
  return progress;
}

}  // namespace features::network

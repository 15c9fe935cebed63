/*
 * Turns a form of download options into an aria2c command line, and turns the lines aria2c prints
 * back into progress. A stored intent is read into a form and its output folder filled in; then
 * the address is checked, the arguments are put together in order and a title is chosen. The
 * redacted argument list is derived from the finished one, so the two match element by element.
 * The same per-flag redaction also serves the copies of intents that are stored. The functions
 * keep no state of their own: what is known about trackers and private torrents comes in with the
 * context.
 */
#include "features/aria2/adapter.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>

#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/lines.hpp"
#include "core/redaction.hpp"

namespace features::aria2::adapter {

namespace {

using base::trim_unicode_space;

using base::ascii_lower;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

// Lines ending at LF, a CR before the LF belonging to the ending; the last
// line needs no ending (an empty last piece is still a line).
std::vector<std::string_view> header_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    auto line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
}

// ---------------------------------------------------------------- URL check

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss";
}

bool forbidden_host_char(unsigned char c, bool opaque) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    case '%':
      return !opaque;
    default:
      return false;
  }
}

// The host and port of an authority (userinfo removed).
bool valid_host_port(std::string_view hp, bool special) {
  std::string_view host = hp, port;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    // A bracketed host is checked by its characters alone, not by how the groups are arranged.
    for (char c : hp.substr(1, close - 1))
      if (!is_ascii_hex(c) && c != ':' && c != '.') return false;
    host = hp.substr(0, close + 1);
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = hp.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a second one lands in the port and fails the digit
    // check: "a:1:2" gives the port "1:2".
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  // An empty port is accepted, so "host:" passes like "host".
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
    std::string_view digits = port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are gone by now, so "00080" counts as 80. At most five digits means at most
    // 99999, which cannot overflow the conversion below; that is why its result is not looked at.
    if (digits.size() > 5) return false;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 65535) return false;
  }
  // Brackets and colons are forbidden characters for a plain host, so a bracketed one has to leave
  // before that check.
  if (host.starts_with('[')) return true;
  if (special && host.empty()) return false;
  for (unsigned char c : host)
    if (forbidden_host_char(c, !special)) return false;
  return true;
}

// ---------------------------------------------------------------- titles

bool is_base32(char c) { return is_ascii_alpha(c) || (c >= '2' && c <= '7'); }

// The marker is searched for in a lower-cased copy, but the hash is cut from the address itself
// and keeps its case. Only the first marker counts, and its value runs to the next "&" or the end.
// A value that is neither 32 base32 characters nor 40 hex digits gives none, and the title then
// falls back to the address.
std::optional<std::string> magnet_hash(std::string_view address) {
  std::string low = ascii_lower(address);
  if (!low.starts_with("magnet:")) return std::nullopt;
  constexpr std::string_view kMarker = "xt=urn:btih:";
  auto at = low.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + kMarker.size();
  auto amp = address.find('&', start);
  auto candidate = address.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
  if (candidate.size() == 32 && std::all_of(candidate.begin(), candidate.end(), is_base32))
    return std::string(candidate);
  if (candidate.size() == 40 && std::all_of(candidate.begin(), candidate.end(), is_ascii_hex))
    return std::string(candidate);
  return std::nullopt;
}

std::string torrent_name(std::string_view path) {
  // Only the last extension is dropped: "disk.v2.torrent" becomes "disk.v2".
  return core::task::path_text(std::filesystem::path(std::string(path)).stem());
}

// ---------------------------------------------------------------- progress

std::optional<double> read_number(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // from_chars takes no leading plus sign, so one is removed here; a second one makes the text
  // invalid.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text has to be a number, so "12x" is refused. NaN is refused too, because clamping
  // it later would let it through unchanged.
  if (ec != std::errc() || end != digits.data() + digits.size() || std::isnan(value)) return std::nullopt;
  return value;
}

}  // namespace

PlanError invalid_intent(std::string detail) {
  return PlanError::of("backend.aria2.adapter.invalid_intent", "e", std::move(detail));
}

PlanError private_torrent_rejected() { return PlanError::of("backend.aria2.adapter.private_torrent_rejected"); }

// Returns the lower-cased scheme, or none when the text has no scheme or its authority does not
// hold up. An address without an authority, such as "magnet:?xt=...", is judged by its scheme
// alone.
std::optional<std::string> url_scheme(std::string_view address) {
  // Tabs and line breaks are dropped anywhere, C0 controls and spaces at
  // both ends.
  std::string input;
  input.reserve(address.size());
  for (char c : address)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);

  if (s.empty() || !is_ascii_alpha(s.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme = ascii_lower(s.substr(0, i));
  std::string_view rest = s.substr(i + 1);
  const bool special = is_special(scheme);

  bool has_authority = false;
  // For these schemes any number of slashes or backslashes, even none, may come before the host:
  // "http:example.org" and "http:\\example.org" both lead to the host "example.org".
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::string_view ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
    auto authority = rest.substr(0, rest.find_first_of(ends));
    // Userinfo ends at the last "@", so "a@b@host" is checked as "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!valid_host_port(authority, special)) return std::nullopt;
  }
  return scheme;
}

// Appends the option and its trimmed value as two arguments. A blank value appends neither, which
// is how an empty form field leaves its option out.
void build_argv(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  auto v = trim_unicode_space(value);
  if (v.empty()) return;
  argv.emplace_back(option);
  argv.emplace_back(v);
}

PlanResult<Aria2Intent> read_form(const core::task::TaskIntent& intent) {
  if (intent.kind == core::task::TaskIntent::Kind::Manual)
    return PlanError::of("backend.aria2.adapter.manual_unsupported");
  auto form = read_aria2_intent(intent.form);
  if (!form) return invalid_intent(form.error());
  return std::move(form).value();
}

PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent, const Aria2Ctx& ctx,
                                            const core::adapter::OutputFolder& folder) {
  auto read = read_form(intent);
  if (auto* e = core::adapter::plan_error(read)) return *e;
  auto& form = std::get<Aria2Intent>(read);
  // The folder has to be filled in before planning, since plan_form takes the working directory
  // and output paths from this field. The note is attached only to a plan that succeeded.
  auto note = core::adapter::fill_output_folder(form.output_directory, folder);
  auto planned = plan_form(form, ctx);
  if (auto* p = std::get_if<core::adapter::AdapterPlan>(&planned); p && note) p->notes.push_back(std::move(*note));
  return planned;
}

// A torrent file takes precedence: when one is given, the address is neither checked nor used. A
// torrent not known to be private is treated as public.
PlanResult<core::adapter::AdapterPlan> plan_form(const Aria2Intent& intent, const Aria2Ctx& ctx) {
  const std::string_view torrent = trim_unicode_space(intent.torrent_file);
  const std::string_view address = trim_unicode_space(intent.uri);
  const bool is_torrent = !torrent.empty();
  const bool known_private = ctx.private_torrent.value_or(false);

  if (is_torrent) {
    if (known_private) return private_torrent_rejected();
  } else {
    // A missing address is reported ahead of a private torrent.
    if (address.empty()) return PlanError::of("backend.aria2.adapter.missing_uri");
    if (known_private) return private_torrent_rejected();
    auto scheme = url_scheme(address);
    if (!scheme) return PlanError::of("backend.aria2.adapter.unsupported_uri");
    if (*scheme != "http" && *scheme != "https" && *scheme != "ftp" && *scheme != "sftp" && *scheme != "magnet")
      return PlanError::of("backend.aria2.adapter.unsupported_uri");
  }

  // A summary each second gives parse_progress lines to read without the live console readout.
  // --no-conf keeps a user's aria2.conf from altering the run, and the two follow options leave a
  // downloaded torrent or metalink as an ordinary file.
  std::vector<std::string> argv{
      "--continue=true",     "--auto-file-renaming=false", "--show-console-readout=false",
      "--summary-interval=1", "--no-conf=true",             "--follow-torrent=false",
      "--follow-metalink=false", "--auto-save-interval=1",
  };
  // The form's options as their columns name them.
  using I = Aria2Intent;
  const auto& form = aria2_form();
  // One member pointer picks both the flag and the value, so the two cannot drift apart.
  auto pair = [&](std::string I::*member) { build_argv(argv, form.flag(member), intent.*member); };
  auto turned = [&](bool I::*member, std::string_view value) {
    argv.push_back(fmt::format("{}={}", form.flag(member), value));
  };
  pair(&I::all_proxy);
  pair(&I::max_overall_download_limit);
  pair(&I::max_download_limit);
  pair(&I::max_overall_upload_limit);
  pair(&I::user_agent);
  pair(&I::referer);
  // Each header line becomes an option of its own, and blank lines vanish in build_argv: "A:
  // 1\r\n\r\nB: 2\n" yields two options.
  for (auto line : header_lines(intent.header)) build_argv(argv, form.flag(&I::header), line);
  pair(&I::cookies_file);

  argv.emplace_back(form.flag(&I::split));
  argv.push_back(std::to_string(std::max<std::uint32_t>(intent.split, 1)));
  argv.emplace_back(form.flag(&I::max_connection_per_server));
  // aria2 accepts 1 to 16 connections per server: 0 becomes 1 and 40 becomes 16. The split above
  // has only the lower bound.
  argv.push_back(std::to_string(std::clamp<std::uint32_t>(intent.max_connection_per_server, 1, 16)));

  if (intent.seed_after_download) {
    double ratio = std::clamp(intent.seed_ratio, 0.0, 10000.0);
    argv.emplace_back(form.flag(&I::seed_ratio));
    argv.push_back(fmt::format("{:.2f}", ratio));
    // Zero minutes stands for no time limit, so the option is left out; aria2 would take a seed
    // time of 0 as an order not to seed.
    if (intent.seed_time_minutes != 0) {
      argv.emplace_back(form.flag(&I::seed_time_minutes));
      argv.push_back(std::to_string(intent.seed_time_minutes));
    }
  } else {
    argv.emplace_back(form.flag(&I::seed_after_download));
    argv.emplace_back("0");
  }
  if (!intent.dht) {
    turned(&I::dht, "false");
    argv.emplace_back("--enable-dht6=false");
  }
  // This switch, local peer discovery and the peer count are written only where they differ from
  // aria2's defaults: exchange on, discovery off, 55 peers.
  if (!intent.peer_exchange) turned(&I::peer_exchange, "false");
  if (intent.lpd) turned(&I::lpd, "true");
  if (intent.inject_trackers && !ctx.trackers.empty()) {
    std::string joined;
    for (const auto& t : fit_tracker_option(ctx.trackers).kept) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
    // If even the first tracker is too long nothing is kept, and the option is left out rather
    // than passed empty.
    if (!joined.empty()) {
      argv.emplace_back(form.flag(&I::inject_trackers));
      argv.push_back(std::move(joined));
    }
  }
  if (intent.bt_max_peers != 55) {
    argv.emplace_back(form.flag(&I::bt_max_peers));
    argv.push_back(std::to_string(intent.bt_max_peers));
  }
  // Ends the options, so a torrent path that begins with "-" is still read as a file.
  argv.emplace_back("--");
  argv.emplace_back(is_torrent ? torrent : address);

  core::adapter::AdapterPlan p;
  // Has to come before the move below, which empties argv.
  p.argv_redacted = redact_argv(argv);
  p.argv = std::move(argv);
  // No directory option is passed: aria2c saves into its working directory. A blank field leaves
  // both that and the output paths unset.
  const std::string_view out_dir = trim_unicode_space(intent.output_directory);
  if (!out_dir.empty()) {
    p.working_dir = core::adapter::PlanWorkingDir::at(std::string(out_dir));
    p.output_paths.emplace_back(out_dir);
  }
  if (is_torrent) {
    p.title = core::translate_message("backend.aria2.adapter.title_torrent", {{"name", torrent_name(torrent)}});
  } else if (auto hash = magnet_hash(address)) {
    p.title = core::translate_message("backend.aria2.adapter.title_magnet", {{"hash", *hash}});
  } else {
    // The title is meant for display, so the address goes in redacted.
    p.title = core::translate_message("backend.aria2.adapter.title_uri",
                                      {{"uri", core::redaction::redact_sensitive_urls(address)}});
  }
  p.program = "aria2c";
  p.pool = core::task::Pool::Download;
  return p;
}

FittedTrackers fit_tracker_option(const std::vector<std::string>& trackers) {
  FittedTrackers out;
  std::size_t joined = 0;
  for (const auto& t : trackers) {
    // Counts the comma before each tracker but the first. With a limit of 20 and three trackers of
    // 8 bytes, the lengths run 8, 17, 26, so two are kept and one is left out.
    std::size_t next = joined + (out.kept.empty() ? 0 : 1) + t.size();
    // Stops at the first tracker that does not fit, even if a later one is shorter, so the kept
    // ones are always the head of the list. The joined length stays strictly below the limit.
    if (next >= kMaxTrackerOptionBytes) break;
    joined = next;
    out.kept.push_back(t);
  }
  out.left_out = trackers.size() - out.kept.size();
  return out;
}

bool needs_trackers(const core::task::TaskIntent& intent, const Aria2Ctx& ctx) {
  if (intent.kind == core::task::TaskIntent::Kind::Manual) return false;
  auto form = read_aria2_intent(intent.form);
  // A form that cannot be read counts as needing none; the error itself comes out when the intent
  // is planned.
  return form && needs_trackers(*form, ctx);
}

bool needs_trackers(const Aria2Intent& form, const Aria2Ctx& ctx) {
  // plan_form rejects a torrent known to be private, so trackers would be of no use to it.
  return form.inject_trackers && !ctx.private_torrent.value_or(false);
}

// ---------------------------------------------------------------- redaction

std::string redact_value(std::string_view flag, std::string_view value) {
  using core::redaction::redact_sensitive_urls;
  // A header value can hold several lines, so each is redacted separately and the line breaks are
  // put back between them.
  if (flag == "--header") {
    std::string out;
    bool first = true;
    for (auto line : base::text_lines(value)) {
      if (!first) out += '\n';
      first = false;
      out += redact_sensitive_urls(core::redaction::redact_output_line(line));
    }
    return out;
  }
  if (flag == "--referer" || flag.empty()) return redact_sensitive_urls(value);
  if (flag == "--all-proxy") return core::redaction::redact_proxy_address(value);
  // Any other flag has its whole value masked, so a flag newly added to the sensitive ones is
  // hidden completely until it gets a branch above.
  return std::string(core::redaction::kMask);
}

// Each argument yields exactly one in the result, in the same order. A sensitive flag without "="
// is kept as it is and remembered in pending, so that the next argument is redacted as its value,
// even if that looks like an option.
std::vector<std::string> redact_argv(const std::vector<std::string>& args) {
  const auto flags = sensitive_flags();
  std::vector<std::string> out;
  out.reserve(args.size());
  std::optional<std::string_view> pending;
  for (const auto& arg : args) {
    if (pending) {
      out.push_back(redact_value(*pending, arg));
      pending.reset();
      continue;
    }
    std::string_view a = arg;
    auto eq = a.find('=');
    std::string_view name = eq == std::string_view::npos ? a : a.substr(0, eq);
    std::optional<std::string_view> found;
    for (auto f : flags)
      if (f == name) {
        found = f;
        break;
      }
    // Long options may be abbreviated, so "--hea=X" has to be treated like "--header=X". Requiring
    // three characters after the dashes keeps the bare "--" from matching every flag.
    if (!found && name.size() >= 5 && name.starts_with("--")) {
      for (auto f : flags)
        if (f.starts_with(name)) {
          found = f;
          break;
        }
    }
    if (!found) {
      // Arguments with no sensitive flag, the download address among them, still have their URLs
      // redacted.
      out.push_back(core::redaction::redact_sensitive_urls(a));
    } else if (eq != std::string_view::npos) {
      // The name stays as typed, while the full flag found decides how the value is redacted.
      out.push_back(fmt::format("{}={}", name, redact_value(*found, a.substr(eq + 1))));
    } else {
      out.push_back(arg);
      pending = found;
    }
  }
  return out;
}

core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent) {
  if (intent.kind == core::task::TaskIntent::Kind::Manual)
    return core::task::TaskIntent::make_manual(redact_argv(intent.argv));
  // The form's table gets redact_value as its callback, so stored forms and argument lists follow
  // the same rules.
  return core::task::TaskIntent::make_form(aria2_form().table().stored_copy(intent.form, redact_value));
}

// ---------------------------------------------------------------- progress

std::optional<core::task::TaskProgress> parse_progress(std::string_view line) {
  // The last CR-separated state that is not blank.
  std::string_view piece;
  std::string_view remaining = line;
  // Walks back from the end: for "[#1 A]\r[#1 B]\r  " the blank tail is skipped and "[#1 B]" is
  // taken. Without a further CR the loop ends, even if nothing was found.
  while (piece.empty()) {
    auto cr = remaining.rfind('\r');
    piece = trim_unicode_space(cr == std::string_view::npos ? remaining : remaining.substr(cr + 1));
    if (cr == std::string_view::npos) break;
    remaining = remaining.substr(0, cr);
  }
  if (piece.empty()) return std::nullopt;

  constexpr std::string_view kMetadata = "FILE: [MEMORY][METADATA]";
  // The size of a magnet link's content is not known at this stage, so the progress has a message
  // but no percentage.
  if (piece.starts_with(kMetadata))
    return core::task::TaskProgress{std::nullopt, core::translate_message("backend.aria2.progress.metadata")};
  if (piece.size() < 2 || !piece.starts_with("[#")) return std::nullopt;

  std::string_view after = piece.substr(2);
  while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
  auto space = after.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = after.substr(space + 1);

  // Seeding starts once the download is complete, hence the fixed 100.
  if (rest.size() > 4 && rest.starts_with("SEED("))
    return core::task::TaskProgress{100.0, core::translate_message("backend.aria2.progress.seeding")};

  // In "[#a1b2c3 12MiB/48MiB(25%) CN:4]" the text after the id splits into "12MiB" done, "48MiB"
  // total and "25%" inside the parentheses, which gives 25. A line without a slash, an opening
  // parenthesis or a readable number gives no progress.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view done = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  auto open = tail.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view total = tail.substr(0, open);
  std::string_view inside = tail.substr(open + 1);
  if (auto close = inside.find(')'); close != std::string_view::npos) inside = inside.substr(0, close);
  while (!inside.empty() && inside.back() == '%') inside.remove_suffix(1);
  auto number = read_number(inside);
  if (!number) return std::nullopt;
  double percent = std::clamp(*number, 0.0, 100.0);
  return core::task::TaskProgress{
      percent, core::translate_message("backend.aria2.progress.downloading",
                                       {{"done", done}, {"total", total}})};
}

}  // namespace features::aria2::adapter

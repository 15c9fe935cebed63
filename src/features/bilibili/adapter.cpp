/*
 * Turns a Bilibili form or a hand-edited argument list into a plan for running bbdown, with a
 * redacted copy of the arguments beside it. plan validates the input and fills in the output
 * folder before plan_form builds the list, because plan_form reads the folder from the form. The
 * redacted list is made from the finished arguments, so the two match position by position.
 * sanitize_intent prepares the intent for storage and masks by the same credential options.
 */
#include "features/bilibili/adapter.hpp"

#include <array>
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/language.hpp"

namespace features::bilibili {

namespace {

using base::trim_unicode_space;

// A blank value drops the option together with it, so an option never stands alone and takes the
// next argument as its value. The value is an argument of its own and needs no quoting.
void add_pair(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  auto v = trim_unicode_space(value);
  if (v.empty()) return;
  argv.emplace_back(option);
  argv.emplace_back(v);
}

void add_switch(std::vector<std::string>& argv, std::string_view option, bool on) {
  if (on) argv.emplace_back(option);
}

// The pieces of a multi-line text: split at every CR and every LF, each
// trimmed, blank pieces dropped.
std::vector<std::string> argument_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size(): a start there yields one blank piece, which is dropped, and then
  // start moves past the end. "\r\n" likewise gives a blank piece between its two characters.
  // Blanks inside a line do not split it, so "--cookie abc" on one line stays a single argument.
  while (start <= text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trim_unicode_space(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// An empty result means that no switch is needed, and plan_form then adds nothing. The return
// after the switch serves a value outside the enumeration.
std::string_view api_option(Api api) {
  switch (api) {
    case Api::web: return {};
    case Api::tv: return "--use-tv-api";
    case Api::app: return "--use-app-api";
    case Api::intl: return "--use-intl-api";
  }
  return {};
}

// As with api_option, the plain video mode has no switch and gives an empty view.
std::string_view mode_option(Mode mode) {
  switch (mode) {
    case Mode::video: return {};
    case Mode::video_only: return "--video-only";
    case Mode::audio: return "--audio-only";
    case Mode::cover: return "--cover-only";
    case Mode::subtitle: return "--sub-only";
    case Mode::danmaku: return "--danmaku-only";
    case Mode::info: return "--only-show-info";
  }
  return {};
}

// The message key for the task title. A value outside the enumeration falls back to the plain
// video title.
std::string_view mode_title_key(Mode mode) {
  switch (mode) {
    case Mode::video: return "backend.bilibili.adapter.title_video";
    case Mode::video_only: return "backend.bilibili.adapter.title_video_track";
    case Mode::audio: return "backend.bilibili.adapter.title_audio";
    case Mode::cover: return "backend.bilibili.adapter.title_cover";
    case Mode::subtitle: return "backend.bilibili.adapter.title_subtitle";
    case Mode::danmaku: return "backend.bilibili.adapter.title_danmaku";
    case Mode::info: return "backend.bilibili.adapter.title_info";
  }
  return "backend.bilibili.adapter.title_video";
}

using base::is_ascii_digit;

bool is_ascii_alnum(char c) { return base::is_ascii_alpha(c) || is_ascii_digit(c); }

// Recognises one path segment as an id, or gives nothing.
std::optional<std::string> id_of_piece(std::string_view piece) {
  // Twelve characters are "BV" and ten letters or digits. The prefix may come in any case and is
  // written as "BV", while the rest keeps its case: "bv1xx411c7mD" becomes "BV1xx411c7mD".
  if (piece.size() == 12 && (piece[0] == 'b' || piece[0] == 'B') && (piece[1] == 'v' || piece[1] == 'V')) {
    bool ok = true;
    for (std::size_t i = 2; i < piece.size(); ++i) ok = ok && is_ascii_alnum(piece[i]);
    if (ok) return "BV" + std::string(piece.substr(2));
  }
  // At least one character must follow the prefix. A bare "av" would otherwise pass, since the
  // digit loop would have nothing to test. These prefixes match in lower case only.
  if (piece.size() >= 3) {
    static constexpr std::array<std::string_view, 4> kPrefixes{"av", "au", "ss", "ep"};
    for (auto prefix : kPrefixes) {
      if (!piece.starts_with(prefix)) continue;
      bool digits = true;
      for (std::size_t i = 2; i < piece.size(); ++i) digits = digits && is_ascii_digit(piece[i]);
      if (digits) return std::string(piece);
    }
  }
  return std::nullopt;
}

// Options whose values are credentials: the form's credential options and
// BBDown's short aliases of them.
const std::vector<std::string_view>& credential_options() {
  // Built once, on first use. Taking the list from the form's table means that a column newly
  // marked as sensitive is redacted here without further change.
  static const std::vector<std::string_view> options = [] {
    auto out = bilibili_form().table().sensitive_flags();
    out.emplace_back("-c");
    out.emplace_back("-token");
    return out;
  }();
  return options;
}

}  // namespace

std::optional<std::string> video_id(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  // The query and fragment go first, so an id that appears only there is not picked up.
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t start = 0;
  while (start <= url.size()) {
    auto end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    // The first matching segment wins: "host/video/av170001?p=2" gives "av170001".
    if (auto id = id_of_piece(trim_unicode_space(url.substr(start, end - start)))) return id;
    start = end + 1;
  }
  return std::nullopt;
}

// Expects a URL already checked by plan; a blank one would become an empty first argument.
FormPlan plan_form(const BilibiliIntent& f) {
  FormPlan out;
  auto url = trim_unicode_space(f.url);
  auto& a = out.argv;
  a.emplace_back(url);
  if (auto opt = api_option(f.api); !opt.empty()) a.emplace_back(opt);
  if (auto opt = mode_option(f.mode); !opt.empty()) a.emplace_back(opt);
  // Each option as its column names it (the form's table), in BBDown's order.
  using I = BilibiliIntent;
  const auto& form = bilibili_form();
  // Both helpers look the option up by member pointer, so its name is written only in the form's
  // table and cannot differ from the one used for redaction.
  auto pair = [&](std::string I::*member) { add_pair(a, form.flag(member), f.*member); };
  auto on = [&](bool I::*member) { add_switch(a, form.flag(member), f.*member); };
  pair(&I::pages);
  pair(&I::encoding_priority);
  pair(&I::quality_priority);
  pair(&I::file_pattern);
  pair(&I::multi_file_pattern);
  on(&I::use_mp4box);
  on(&I::use_aria2c);
  on(&I::show_all);
  on(&I::hide_streams);
  on(&I::skip_mux);
  on(&I::skip_subtitle);
  on(&I::skip_cover);
  on(&I::skip_ai);
  on(&I::multi_thread);
  on(&I::force_http);
  on(&I::download_danmaku);
  on(&I::video_ascending);
  on(&I::audio_ascending);
  on(&I::allow_pcdn);
  on(&I::force_replace_host);
  on(&I::save_archive);
  on(&I::debug);
  pair(&I::language);
  pair(&I::user_agent);
  pair(&I::cookie);
  pair(&I::access_token);
  pair(&I::aria2c_args);
  pair(&I::mp4box_path);
  pair(&I::aria2c_path);
  pair(&I::upos_host);
  pair(&I::delay_per_page);
  pair(&I::host);
  pair(&I::ep_host);
  pair(&I::area);
  pair(&I::config_file);
  pair(&I::output_directory);
  // The free lines come last, each as one argument, after the options set by the form's own
  // fields.
  for (auto& line : argument_lines(f.extra_args)) a.push_back(std::move(line));

  // The folder was already passed as an option above; here it is also recorded as the task's
  // output path, unless blank.
  auto dir = trim_unicode_space(f.output_directory);
  if (!dir.empty()) out.output_paths.emplace_back(dir);

  auto message = core::translate_message(mode_title_key(f.mode));
  auto id = video_id(url);
  // Without a recognised id the title shows the trimmed URL.
  out.title = fmt::format("{} {}", message, id ? std::string_view(*id) : url);
  return out;
}

PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent,
                                            const core::adapter::OutputFolder& folder) {
  core::adapter::AdapterPlan p;
  p.program = "bbdown";
  p.pool = core::task::Pool::Download;
  p.working_dir = core::adapter::PlanWorkingDir::tool_directory();

  if (intent.kind == core::task::TaskIntent::Kind::Manual) {
    // Stays true for an empty list as well, so such a list is refused here and the front() call
    // below has an element to read.
    bool all_blank = true;
    for (const auto& arg : intent.argv)
      if (!trim_unicode_space(arg).empty()) all_blank = false;
    if (all_blank) return PlanError::of("backend.bilibili.adapter.empty_argv");
    // The arguments are taken over untrimmed, blank ones included.
    p.argv = intent.argv;
    p.argv_redacted = redact_argv(p.argv);
    // The title uses the redacted list, so a credential masked in the first argument does not
    // appear in the title.
    p.title = core::translate_message("backend.bilibili.adapter.manual_title", {{"command", p.argv_redacted.front()}});
    return p;
  }

  auto form = read_bilibili_intent(intent.form);
  if (!form) return PlanError::of("backend.bilibili.adapter.invalid_intent", "e", form.error());
  auto url = trim_unicode_space(form->url);
  if (url.empty()) return PlanError::of("backend.bilibili.adapter.missing_url");
  // A leading "-" would make BBDown read the address as one of its options.
  if (url.starts_with('-')) return PlanError::of("backend.bilibili.adapter.url_starts_with_dash");
  // Must run before plan_form, which takes both the folder option and the output path from this
  // field.
  if (auto note = core::adapter::fill_output_folder(form->output_directory, folder))
    p.notes.push_back(std::move(*note));

  auto planned = plan_form(*form);
  p.argv = std::move(planned.argv);
  p.argv_redacted = redact_argv(p.argv);
  p.title = std::move(planned.title);
  p.output_paths = std::move(planned.output_paths);
  return p;
}

std::vector<std::string> redact_argv(const std::vector<std::string>& argv) {
  return core::adapter::redact_argv(argv, credential_options());
}

core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent) {
  using core::task::TaskIntent;
  if (intent.kind == TaskIntent::Kind::Manual) return TaskIntent::make_manual(redact_argv(intent.argv));
  base::Json data = bilibili_form().table().stored_copy(intent.form);
  if (data.is_object()) {
    // Hand-written extra arguments may carry credentials too.
    auto extra = data.find("extraArgs");
    // An extraArgs member that is missing or not a string is left as stored_copy gave it.
    if (extra != data.end() && extra->is_string()) {
      std::string joined;
      // Splitting with argument_lines gives redaction the same pieces that plan_form would pass
      // on, so a credential option and its value on separate lines are recognised as a pair: the
      // lines "--cookie" and "abc" are stored as "--cookie" and "***". Blank lines and outer
      // blanks are lost in the stored text.
      for (const auto& line : redact_argv(argument_lines(extra->get_ref<const std::string&>()))) {
        if (!joined.empty()) joined += '\n';
        joined += line;
      }
      *extra = joined;
    }
  }
  return TaskIntent::make_form(std::move(data));
}

}  // namespace features::bilibili

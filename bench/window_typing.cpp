// What a typed key costs in the real window, in two parts.
//
// Fields: the output folder field of a page against the proxy field below
// it (the baseline), side by side, on the General settings page and the Web
// Video page. Keys are typed with xdotool into each field in turn (the
// order changes every round), and the CPU time of the window's process tree
// (the window itself, its web and network processes) from the first key
// until the page shows the whole text and half a second more is divided by
// the number of keys. Target: an output folder field costs at most 1.25
// times its page's proxy field per key (median of the rounds). A field laid
// out as an item of a flex row beside its buttons once cost 2.5 times as
// much, and fell seconds behind typing on a busy machine.
//
// Tool pages: the same keys typed into the first text field of each tool
// page (Web Video, Bilibili, Media, Aria2, Music), the pages taking turns
// (the order turns every round). Each page is shown and left to come to
// rest before the first key; its cost runs from the first key until the
// whole text shows and the window's processes have come to rest again (or
// a bound has passed), so that work a page goes on doing after the keys
// counts too. Target: no page costs more than 1.25 times the cheapest one
// per key (each page's median of the rounds). The Aria2 page's link field
// once cost 3 to 4 times the cheapest page's and kept the window busy
// seconds after the last key: the text area measured its height from
// "auto" on every key, laying out the whole page around it each time. And
// every text field of a page rendered again at each key typed into any of
// them, React writing each input's name attribute twice as it does so: the
// pages with a dozen fields paid two dozen attribute changes a key. Last,
// every part of a page rendered again at each key typed into one field,
// its advanced card with most of the controls among them: the Bilibili
// page, with the most of them, cost 1.3 times the cheapest page, in
// JavaScript, and each page made cheaper left another nearest the bound.
//
// Exits 1 when a target is missed, and when a text never arrives or a
// figure reads 0 (the run measured nothing).
//
// Usage: loopback_only.sh xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_typing [--quick] [rounds]
// --quick: one round of short texts, no target judged.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/features.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "core/process/groups.hpp"
#include "host/gtk/assets.hpp"
#include "host/gtk/window_host.hpp"
#include "median.hpp"
#include "process_tree.hpp"
#include "support/window_driving.hpp"

// Last: Xlib's macros would clash with the core's names.
#include <gdk/gdkx.h>

namespace fs = std::filesystem;
namespace pw = host::gtk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTarget = 1.25;

// At rest: the window's processes took at most this much CPU time in one
// span (two clock ticks of the usual 100 a second).
constexpr double kRestCpuSeconds = 0.02;
constexpr auto kRestSpan = std::chrono::milliseconds(400);

using kelvaro_test::pump_until;

// CPU seconds of this process (the window) and all it started.
double tree_cpu_seconds() { return bench::cpu_seconds(bench::tree(static_cast<int>(::getpid()))); }

// A command line run in a shell while the window's loop goes on; whether it
// ended with 0.
bool run(const std::string& cmd) { return kelvaro_test::run_pumping(cmd, std::chrono::minutes(5)) == 0; }

// Runs the window's loop until its processes have come to rest (one span
// in which they took at most kRestCpuSeconds) or the bound has passed;
// whether they came to rest.
bool settle(std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  const auto pids = bench::tree(static_cast<int>(::getpid()));
  double last = bench::cpu_seconds(pids);
  for (;;) {
    kelvaro_test::pump_for(kRestSpan);
    const double now = bench::cpu_seconds(pids);
    if (now - last <= kRestCpuSeconds) return true;
    if (Clock::now() >= end) return false;
    last = now;
  }
}

// What typing into a field cost.
struct Typed {
  double ms_per_key = 0;      // CPU milliseconds of the window's processes per key
  double busy_after_s = 0;    // from the last key until the processes came to rest
  bool rested = true;         // whether they came to rest within the bound
};

class TypedWindow {
 public:
  bool open(const fs::path& data) {
    host_ = pw::WindowHost::create(data.string(), pw::build_app_config(pw::embedded_assets()));
    core::AppHandle handle{host_};
    auto setup = app::setup(handle);
    if (!setup.state) {
      fmt::print(stderr, "set-up failed: {}\n", setup.message);
      return false;
    }
    state_ = setup.state;
    host_->attach(app::Dispatcher(handle, state_).handler());
    host_->show_and_load();
    if (!pump_until([&] { return host_->page_loaded(); }, std::chrono::minutes(2))) return false;
    xid_ = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(host_->gtk_window())));
    return script(kelvaro_test::kCloseStartupTips).has_value();
  }

  // An async function body in the page, with its helpers; its value.
  std::optional<std::string> script(const std::string& body) {
    std::optional<base::Result<std::string>> out;
    host_->run_javascript(kelvaro_test::kPageHelpers + body, [&](base::Result<std::string> r) { out.emplace(std::move(r)); });
    if (!pump_until([&] { return out.has_value(); }, std::chrono::minutes(2))) return std::nullopt;
    if (!out->ok()) {
      fmt::print(stderr, "page script failed: {}\n", out->error());
      return std::nullopt;
    }
    return **out;
  }

  // Typing `text` into the field of that id, a key every `delay_ms`; with
  // `rest_bound` the field's page is first left to come to rest and the
  // cost runs until it has come to rest again (at most that long after the
  // text showed whole), else it runs until half a second after the text
  // showed. Nothing when the text never showed whole.
  std::optional<Typed> type_into(const std::string& id, const std::string& text, int delay_ms,
                                 std::optional<std::chrono::milliseconds> rest_bound = std::nullopt) {
    const std::string field = "document.getElementById(" + base::dump_json(base::Json(id)) + ")";
    auto centre = script("const e = " + field + "; e.scrollIntoView({block: 'center'});"
                         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                         "const r = e.getBoundingClientRect(); return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;");
    if (!centre || !run("xdotool mousemove --window " + xid_ + " " + *centre + " click 1")) return std::nullopt;
    // Emptied, and the page at rest before the first key.
    if (!script("const e = " + field + "; await wait(() => document.activeElement === e, 'focus');"
                "e.select(); document.execCommand('delete'); await new Promise((r) => setTimeout(r, 500)); return 'ok';"))
      return std::nullopt;
    if (rest_bound) (void)settle(*rest_bound);
    const double before = tree_cpu_seconds();
    if (!run(fmt::format("xdotool type --delay {} '{}'", delay_ms, text))) return std::nullopt;
    const auto typed = Clock::now();
    // The whole text shown, then the page left to paint it.
    const std::string expected = base::dump_json(base::Json(text));
    if (!script("const e = " + field + "; await wait(() => e.value === " + expected + ", 'the whole text');" +
                (rest_bound ? "" : "await new Promise((r) => setTimeout(r, 500));") + "return 'ok';"))
      return std::nullopt;
    Typed out;
    if (rest_bound) {
      out.rested = settle(*rest_bound);
      // The span that showed the rest is not part of the work.
      out.busy_after_s = std::max(0.0, std::chrono::duration<double>(Clock::now() - typed - kRestSpan).count());
    }
    out.ms_per_key = 1000.0 * (tree_cpu_seconds() - before) / static_cast<double>(text.size());
    return out;
  }

 private:
  std::shared_ptr<pw::WindowHost> host_;
  std::shared_ptr<core::SharedState> state_;
  std::string xid_;
};

// Part one: each output folder field against its page's proxy field.
bool output_against_proxy(TypedWindow& window, bool quick, int rounds, int& code) {
  const std::string text = quick ? "/srv/media/typed" : "/home/someuser/Videos/downloads/this-week/typed-folder/and-more";
  struct Page {
    const char* name;
    const char* open;       // the script that shows it
    const char* output_id;  // a script expression for each field's id
    const char* proxy_id;
  } pages[] = {
      {"General settings", "await press('Settings'); await press('General'); return 'ok';",
       "'settings-output-directory'", "'settings-proxy'"},
      {"Web Video", "await press('Web Video'); return 'ok';",
       "(await wait(() => document.querySelector('main input[id^=\"network-output\"]'), 'output')).id",
       "(await wait(() => document.querySelector('main input[id^=\"network-proxy\"]'), 'proxy')).id"},
  };
  fmt::print("Fields: {} keys a field, {} round(s), the fields taking turns\n", text.size(), rounds);
  for (const auto& p : pages) {
    auto shown = window.script(p.open);
    auto output = window.script(std::string("return ") + p.output_id + ";");
    auto proxy = window.script(std::string("return ") + p.proxy_id + ";");
    if (!shown || !output || !proxy) {
      fmt::print(stderr, "{}: the page or its fields were not found\n", p.name);
      return false;
    }
    std::vector<double> output_ms, proxy_ms, ratios;
    for (int r = 0; r < rounds; ++r) {
      std::optional<Typed> o, x;
      if (r % 2 == 0) {
        o = window.type_into(*output, text, 40);
        x = window.type_into(*proxy, text, 40);
      } else {
        x = window.type_into(*proxy, text, 40);
        o = window.type_into(*output, text, 40);
      }
      if (!o || !x || o->ms_per_key <= 0 || x->ms_per_key <= 0) {
        fmt::print(stderr, "{}: round {} measured nothing (the text never showed whole, or no CPU time was read)\n",
                   p.name, r + 1);
        return false;
      }
      output_ms.push_back(o->ms_per_key);
      proxy_ms.push_back(x->ms_per_key);
      ratios.push_back(o->ms_per_key / x->ms_per_key);
      fmt::print("  {:<18} round {}: output folder {:5.2f} ms/key, proxy {:5.2f} ms/key, ratio {:.2f}\n", p.name,
                 r + 1, o->ms_per_key, x->ms_per_key, ratios.back());
      std::fflush(stdout);
    }
    const double ratio = bench::median(ratios);
    const bool ok = ratio <= kTarget;
    fmt::print("{} {:<18} output folder {:.2f} ms/key against proxy {:.2f} ms/key: median ratio {:.2f} (goal <= {:.2f})\n",
               quick ? "    " : ok ? "ok  " : "MISSED", p.name, bench::median(output_ms), bench::median(proxy_ms), ratio,
               kTarget);
    if (!quick && !ok) code = 1;
  }
  return true;
}

// Part two: the first text field of each tool page, against the cheapest.
bool tool_pages(TypedWindow& window, bool quick, int rounds, int& code) {
  const std::string text = quick ? "https://example.org/a/typed" : "https://example.org/files/this-week/typed-link-0123";
  const int delay_ms = 90;
  const auto rest_bound = std::chrono::milliseconds(quick ? 8000 : 15000);
  struct Page {
    const char* name;
    const char* nav;        // its entry in the sidebar
    const char* workspace;  // its workspace id
  };
  const std::vector<Page> pages = {
      {"Web Video", "Web Video", "network"}, {"Bilibili", "Bilibili", "bilibili"}, {"Media", "Media Tools", "media"},
      {"Aria2", "Aria2 Download", "aria2"},  {"Music", "Music", "music"},
  };
  // The page's first text field that can be typed into: shown, enabled and
  // not in a folded part.
  auto first_field = [](const Page& p) {
    return fmt::format(
        "const f = await wait(() => [...document.querySelectorAll('[data-workspace=\"{}\"]:not([hidden]) "
        ":is(input:not([type]), input[type=text], input[type=search], input[type=url], textarea)')]"
        ".find((e) => !e.disabled && !e.readOnly && !e.closest('[inert]') && e.getClientRects().length > 0), 'a text field');"
        "if (!f.id) throw new Error('the first text field has no id'); return f.id;",
        p.workspace);
  };
  fmt::print("Tool pages: {} keys at {} ms into each page's first text field, {} round(s), the pages taking turns\n",
             text.size(), delay_ms, rounds);
  const std::size_t n = pages.size();
  std::vector<std::vector<double>> ms(n), busy(n);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
      const Page& p = pages[i];
      auto id = window.script(fmt::format("await press('{}');", p.nav) + first_field(p));
      if (!id) {
        fmt::print(stderr, "{}: the page or its first text field was not found\n", p.name);
        return false;
      }
      auto typed = window.type_into(*id, text, delay_ms, rest_bound);
      if (!typed || typed->ms_per_key <= 0) {
        fmt::print(stderr, "{}: round {} measured nothing (the text never showed whole, or no CPU time was read)\n",
                   p.name, r + 1);
        return false;
      }
      ms[i].push_back(typed->ms_per_key);
      busy[i].push_back(typed->busy_after_s);
      fmt::print("  {:<10} round {}: {:5.2f} ms/key, busy {:4.1f} s after the last key{}\n", p.name, r + 1,
                 typed->ms_per_key, typed->busy_after_s, typed->rested ? "" : " (never came to rest)");
      std::fflush(stdout);
    }
  }
  std::vector<double> medians;
  for (const auto& v : ms) medians.push_back(bench::median(v));
  const double cheapest = *std::min_element(medians.begin(), medians.end());
  for (std::size_t i = 0; i < n; ++i) {
    const double ratio = medians[i] / cheapest;
    const bool ok = ratio <= kTarget;
    fmt::print("{} {:<10} {:5.2f} ms/key, busy {:4.1f} s after the last key: {:.2f} times the cheapest (goal <= {:.2f})\n",
               quick ? "    " : ok ? "ok  " : "MISSED", pages[i].name, medians[i], bench::median(busy[i]), ratio, kTarget);
    if (!quick && !ok) code = 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool quick = !args.empty() && args.front() == "--quick";
  if (quick) args.erase(args.begin());
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : 5;

  // A home of its own: settings, tasks and the page's storage start empty.
  const fs::path root = fs::temp_directory_path() / fmt::format("kelvaro-typing-{}", ::getpid());
  for (const char* sub : {"home/.local/share", "home/.cache", "home/.config", "data"}) fs::create_directories(root / sub);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  setenv("LANGUAGE", "en", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  pw::prepare_web_process_environment();
  app::install_features();
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }

  int code = 0;
  {
    TypedWindow window;
    if (!window.open(root / "data")) {
      fmt::print(stderr, "the window's page did not come up\n");
      return 1;
    }
    if (!output_against_proxy(window, quick, rounds, code) || !tool_pages(window, quick, rounds, code)) code = 1;
  }
  (void)core::process::end_child_groups();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}

// What a typed key costs in the real window: the output folder field of a
// page against the proxy field below it (the baseline), side by side, on
// the General settings page and the Web Video page. Keys are typed with
// xdotool into each field in turn (the order changes every round), and the
// CPU time of the window's process tree (the window itself, its web and
// network processes) from the first key until the page shows the whole
// text and has come to rest is divided by the number of keys.
// Target: an output folder field costs at most 1.25 times its page's proxy
// field per key (median of the rounds). A field laid out as an item of a
// flex row beside its buttons once cost 2.5 times as much, and fell seconds
// behind typing on a busy machine.
// Exits 1 when the target is missed, and when a text never arrives or a
// figure reads 0 (the run measured nothing).
//
// Usage: loopback_only.sh xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_typing [--quick] [rounds]
// --quick: one round of a short text, no target judged.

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

namespace {

constexpr double kTarget = 1.25;

using kelvaro_test::pump_until;

// CPU seconds of this process (the window) and all it started.
double tree_cpu_seconds() { return bench::cpu_seconds(bench::tree(static_cast<int>(::getpid()))); }

// A command line run in a shell while the window's loop goes on; whether it
// ended with 0.
bool run(const std::string& cmd) { return kelvaro_test::run_pumping(cmd, std::chrono::minutes(5)) == 0; }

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

  // CPU milliseconds per key for typing `text` into the field of that id,
  // or nothing when the text never showed whole.
  std::optional<double> type_into(const std::string& id, const std::string& text) {
    const std::string field = "document.getElementById(" + base::dump_json(base::Json(id)) + ")";
    auto centre = script("const e = " + field + "; e.scrollIntoView({block: 'center'});"
                         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                         "const r = e.getBoundingClientRect(); return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;");
    if (!centre || !run("xdotool mousemove --window " + xid_ + " " + *centre + " click 1")) return std::nullopt;
    // Emptied, and the page at rest before the first key.
    if (!script("const e = " + field + "; await wait(() => document.activeElement === e, 'focus');"
                "e.select(); document.execCommand('delete'); await new Promise((r) => setTimeout(r, 500)); return 'ok';"))
      return std::nullopt;
    const double before = tree_cpu_seconds();
    if (!run("xdotool type --delay 40 '" + text + "'")) return std::nullopt;
    // The whole text shown, then half a second for the page to paint it.
    const std::string expected = base::dump_json(base::Json(text));
    if (!script("const e = " + field + "; await wait(() => e.value === " + expected + ", 'the whole text');"
                "await new Promise((r) => setTimeout(r, 500)); return 'ok';"))
      return std::nullopt;
    const double spent = tree_cpu_seconds() - before;
    return 1000.0 * spent / static_cast<double>(text.size());
  }

 private:
  std::shared_ptr<pw::WindowHost> host_;
  std::shared_ptr<core::SharedState> state_;
  std::string xid_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool quick = !args.empty() && args.front() == "--quick";
  if (quick) args.erase(args.begin());
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : 5;
  const std::string text = quick ? "/srv/media/typed" : "/home/someuser/Videos/downloads/this-week/typed-folder/and-more";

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
    fmt::print("{} keys a field, {} round(s), the fields taking turns\n", text.size(), rounds);
    for (const auto& p : pages) {
      auto shown = window.script(p.open);
      auto output = window.script(std::string("return ") + p.output_id + ";");
      auto proxy = window.script(std::string("return ") + p.proxy_id + ";");
      if (!shown || !output || !proxy) {
        fmt::print(stderr, "{}: the page or its fields were not found\n", p.name);
        return 1;
      }
      std::vector<double> output_ms, proxy_ms, ratios;
      for (int r = 0; r < rounds; ++r) {
        std::optional<double> o, x;
        if (r % 2 == 0) {
          o = window.type_into(*output, text);
          x = window.type_into(*proxy, text);
        } else {
          x = window.type_into(*proxy, text);
          o = window.type_into(*output, text);
        }
        if (!o || !x || *o <= 0 || *x <= 0) {
          fmt::print(stderr, "{}: round {} measured nothing (the text never showed whole, or no CPU time was read)\n",
                     p.name, r + 1);
          return 1;
        }
        output_ms.push_back(*o);
        proxy_ms.push_back(*x);
        ratios.push_back(*o / *x);
        fmt::print("  {:<18} round {}: output folder {:5.2f} ms/key, proxy {:5.2f} ms/key, ratio {:.2f}\n", p.name,
                   r + 1, *o, *x, *o / *x);
        std::fflush(stdout);
      }
      const double ratio = bench::median(ratios);
      const bool ok = ratio <= kTarget;
      fmt::print("{} {:<18} output folder {:.2f} ms/key against proxy {:.2f} ms/key: median ratio {:.2f} (goal <= {:.2f})\n",
                 quick ? "    " : ok ? "ok  " : "MISSED", p.name, bench::median(output_ms), bench::median(proxy_ms), ratio, kTarget);
      if (!quick && !ok) code = 1;
    }
  }
  (void)core::process::end_child_groups();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}

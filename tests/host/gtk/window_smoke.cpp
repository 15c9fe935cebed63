// The real window under Xvfb: the embedded page, the bridge, the content
// security policy, event order, navigation refusal and the close request.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "core/language.hpp"
#include "core/runtime.hpp"
#include "host/gtk/assets.hpp"
#include "host/gtk/input_order.hpp"
#include "host/gtk/window_host.hpp"
#include "platform/process_stat.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/http_fixture.hpp"
#include "support/private_bus.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/source_paths.hpp"
#include "support/window_driving.hpp"

// Last: Xlib's macros (Status, Success, ...) would clash with the core's names.
#include <gdk/gdkx.h>

namespace pw = host::gtk;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// A small page of our own for the behaviour cases; the smoke case uses the
// embedded page.
constexpr char kFixtureHtml[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelvaro</title>"
    "<link rel=\"stylesheet\" href=\"/s.css\">"
    "<script>window.__bridgeAtStart = typeof window.__KELVARO_HOST__;</script>"
    "</head><body><p id=\"p\">fixture</p></body></html>";
constexpr char kFixtureCss[] = "#p { color: rgb(1, 2, 3); }";
const pw::Asset kFixture[] = {
    {"/index.html", reinterpret_cast<const unsigned char*>(kFixtureHtml), sizeof kFixtureHtml - 1,
     "text/html; charset=utf-8"},
    {"/s.css", reinterpret_cast<const unsigned char*>(kFixtureCss), sizeof kFixtureCss - 1,
     "text/css; charset=utf-8"},
};

using kelvaro_test::kPageHelpers;
using kelvaro_test::pump_for;
using kelvaro_test::pump_until;
using kelvaro_test::run_pumping;

std::string fs_self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs this test program again on the cases `filter` names, with `extra_env`
// added to this process's environment; its exit status, or -1.
int run_self(const std::string& filter, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs_self();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No session bus here: keep GTK's own settings (file chooser) in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    install_folder_opener();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  // The desktop's default application for folders, for this process only:
  // it adds the address it was given to the file that KELVARO_TEST_OPENED
  // names. The new content is written aside and renamed into place, so the
  // file is never seen before its line is whole.
  static void install_folder_opener() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(data && config);
    auto script = kelvaro_test::write_script(
        kelvaro_test::test_root() / "open-folder.sh",
        "#!/bin/sh\n"
        "f=\"$KELVARO_TEST_OPENED\"\n"
        "{ cat \"$f\" 2>/dev/null; printf '%s\\n' \"$1\"; } > \"$f.$$\" && mv \"$f.$$\" \"$f\"\n");
    fs::create_directories(fs::path(data) / "applications");
    kelvaro_test::write_file(fs::path(data) / "applications" / "kelvaro-test-folder.desktop",
                             "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" + script.string() +
                                 " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
    fs::create_directories(config);
    kelvaro_test::write_file(fs::path(config) / "mimeapps.list",
                             "[Default Applications]\ninode/directory=kelvaro-test-folder.desktop\n");
  }

  // One host per case; the set-up step runs once per process (it holds the
  // data directory's instance lock), every host shares its state.
  std::shared_ptr<pw::WindowHost> open(std::span<const pw::Asset> assets) { return open(pw::build_app_config(assets)); }
  std::shared_ptr<pw::WindowHost> open(pw::AppConfig config) {
    auto host = pw::WindowHost::create(kelvaro_test::fresh_dir("webview").string(), std::move(config));
    core::AppHandle handle{host};
    static std::shared_ptr<core::SharedState> state;
    static core::AppHandle first;
    if (!state) {
      auto r = app::setup(handle);
      EXPECT_TRUE(r.state) << r.message;
      state = r.state;
      first = handle;
    }
    host->attach(app::Dispatcher(handle, state).handler());
    host->show_and_load();
    EXPECT_TRUE(pump_until([&] { return host->page_loaded(); })) << "the page did not load";
    hosts_.push_back(host);
    return host;
  }

  // An async function body in the page; its value as text.
  base::Result<std::string> js(pw::WindowHost& host, const std::string& body) {
    std::optional<base::Result<std::string>> out;
    host.run_javascript(body, [&](base::Result<std::string> r) { out.emplace(std::move(r)); });
    if (!pump_until([&] { return out.has_value(); })) return base::err("script timed out");
    return std::move(*out);
  }

  std::string js_ok(pw::WindowHost& host, const std::string& body) {
    auto r = js(host, body);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
  }

  // The embedded page, in English (set in `env`), with its start-up tips
  // closed as Escape closes them; a script of the page runs with the
  // helpers of kPageHelpers below, and gives its value, or "" after a
  // failure.
  std::shared_ptr<pw::WindowHost> open_page_without_tips(kelvaro_test::ScopedEnv& env);
  std::string page(pw::WindowHost& host, const std::string& body);
  static std::string xid_of(pw::WindowHost& host) {
    return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(host.gtk_window())));
  }
  // The centre of an element of the embedded page (a script expression,
  // waited for) in window pixels, scrolled into view.
  std::string centre(pw::WindowHost& host, const std::string& element) {
    return page(host, "const e = await wait(() => " + element + ", 'element'); e.scrollIntoView({block: 'center'});"
                      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                      "const r = e.getBoundingClientRect(); return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;");
  }
  // The tasks the core has, by id.
  std::map<std::string, base::Json> tasks(pw::WindowHost& host);

  std::vector<std::shared_ptr<pw::WindowHost>> hosts_;
};

TEST_F(WindowTest, EmbeddedPageAnswersPoolDefinitionsThroughTheBridge) {
  auto host = open(pw::embedded_assets());
  std::string pools = js_ok(*host, "return JSON.stringify(await window.__KELVARO_HOST__.invoke('pool_definitions', {}));");
  base::Json expected = base::Json::array(
      {{{"pool", "download"}, {"capacity", 3}}, {{"pool", "local"}, {"capacity", core::runtime::processor_count()}}});
  EXPECT_EQ(pools, base::dump_json(expected));
  // Its style sheets were accepted (served with their Content-Type).
  EXPECT_EQ(js_ok(*host,
                  "const links = [...document.querySelectorAll('link[rel=stylesheet]')];"
                  "return String(links.length > 0 && links.every(l => l.sheet && l.sheet.cssRules.length > 0));"),
            "true");
}

TEST_F(WindowTest, BridgeIsThereBeforePageScriptsAndStylesApply) {
  auto host = open(kFixture);
  EXPECT_EQ(js_ok(*host, "return window.__bridgeAtStart;"), "object");
  EXPECT_EQ(js_ok(*host, "return getComputedStyle(document.getElementById('p')).color;"), "rgb(1, 2, 3)");
}

TEST_F(WindowTest, ThePageLanguageFollowsTheLocaleVariablesTheCoreReads) {
  // None of these locales is generated on the test machines: the page must
  // still read the language the core's messages are in.
  struct Case {
    const char* lang;
    const char* language;  // LANGUAGE, or null
    const char* expected;  // navigator.language, lower case
  };
  for (const Case& c : {Case{"zh_CN.UTF-8", nullptr, "zh-cn"}, Case{"en_US.UTF-8", "zh_CN:en", "zh-cn"},
                        Case{"en_GB.UTF-8", nullptr, "en-gb"}}) {
    kelvaro_test::ScopedEnv env;
    env.set("LC_ALL", nullptr);
    env.set("LC_MESSAGES", nullptr);
    env.set("LANG", c.lang);
    env.set("LANGUAGE", c.language);
    auto host = open(kFixture);
    EXPECT_EQ(js_ok(*host, "return navigator.language.toLowerCase();"), c.expected) << c.lang;
  }
}

TEST_F(WindowTest, WindowServicesTitleSizeThemeAndDownloads) {
  auto host = open(kFixture);
  GtkWindow* win = GTK_WINDOW(host->gtk_window());
  EXPECT_STREQ(gtk_window_get_title(win), "Kelvaro");
  int w = 0, h = 0;
  gtk_window_get_size(win, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);

  auto dark = [&] { return js_ok(*host, "return String(matchMedia('(prefers-color-scheme: dark)').matches);"); };
  auto set_theme = [&](const char* theme) {
    return js_ok(*host, std::string("return JSON.stringify(await window.__KELVARO_HOST__.invoke('window.setTheme', "
                                    "{theme: ") + theme + "}));");
  };
  std::string initial = dark();
  EXPECT_EQ(set_theme("'dark'"), "null");
  EXPECT_TRUE(pump_until([&] { return dark() == "true"; }, std::chrono::seconds(20)));
  EXPECT_EQ(set_theme("'light'"), "null");
  EXPECT_TRUE(pump_until([&] { return dark() == "false"; }, std::chrono::seconds(20)));
  EXPECT_EQ(set_theme("null"), "null");
  EXPECT_TRUE(pump_until([&] { return dark() == initial; }, std::chrono::seconds(20)));

  const char* home = std::getenv("HOME");
  EXPECT_EQ(js_ok(*host, "return await window.__KELVARO_HOST__.invoke('path.downloadDir');"),
            std::string(home) + "/Downloads");
}

// The file chooser the host shows, once it is there.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

TEST_F(WindowTest, DialogsAnswerNullOnCancelAndThePathsOnAccept) {
  auto host = open(kFixture);
  auto dir = kelvaro_test::fresh_dir("dialog");
  for (const char* n : {"a.mp4", "b.MP4", "c.txt"}) std::ofstream(dir / n) << n;
  struct Case {
    std::string call;
    std::vector<std::string> pick;  // none: cancel
    GtkFileChooserAction action;
    std::string answer;
  } cases[] = {
      {"invoke('dialog.open', {})", {}, GTK_FILE_CHOOSER_ACTION_OPEN, "null"},
      {"invoke('dialog.open', {filters: [{name: 'Video', extensions: ['mp4']}]})",
       {(dir / "a.mp4").string()}, GTK_FILE_CHOOSER_ACTION_OPEN, base::dump_json(base::Json((dir / "a.mp4").string()))},
      // With `multiple` the answer is a list, also of one path.
      {"invoke('dialog.open', {multiple: true})", {(dir / "c.txt").string()}, GTK_FILE_CHOOSER_ACTION_OPEN,
       base::dump_json(base::Json::array({(dir / "c.txt").string()}))},
      {"invoke('dialog.open', {directory: true, defaultPath: '" + dir.string() + "'})", {dir.string()},
       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, base::dump_json(base::Json(dir.string()))},
      {"invoke('dialog.save', {defaultPath: '" + (dir / "out.txt").string() + "'})", {(dir / "out.txt").string()},
       GTK_FILE_CHOOSER_ACTION_SAVE, base::dump_json(base::Json((dir / "out.txt").string()))},
  };
  for (const auto& c : cases) {
    js_ok(*host, "window.__dialog = undefined; window.__KELVARO_HOST__." + c.call +
                     ".then(v => { window.__dialog = JSON.stringify(v); }); return 'ok';");
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }, std::chrono::seconds(10))) << c.call;
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action) << c.call;
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), c.call.find("multiple") != std::string::npos) << c.call;
    if (c.call.find("filters") != std::string::npos) {
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      ASSERT_EQ(g_slist_length(filters), 1u);
      auto* filter = GTK_FILE_FILTER(filters->data);
      EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video");
      auto accepts = [&](const char* name) {
        GtkFileFilterInfo info{};
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
        std::string full = (dir / name).string();
        info.filename = full.c_str();
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
      };
      EXPECT_TRUE(accepts("a.mp4"));
      EXPECT_TRUE(accepts("b.MP4"));
      EXPECT_FALSE(accepts("c.txt"));
      g_slist_free(filters);
    }
    int response = GTK_RESPONSE_CANCEL;
    if (!c.pick.empty()) {
      response = GTK_RESPONSE_ACCEPT;
      if (c.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        EXPECT_EQ(std::string(gtk_file_chooser_get_current_name(chooser)), "out.txt");
      } else {
        gtk_file_chooser_set_current_folder(chooser, dir.c_str());
        pump_for(std::chrono::milliseconds(300));  // the folder loads in the background
        gtk_file_chooser_unselect_all(chooser);
        for (const auto& p : c.pick) {
          auto f = g_file_new_for_path(p.c_str());
          gtk_file_chooser_select_file(chooser, f, nullptr);
          g_object_unref(f);
        }
        if (c.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) gtk_file_chooser_set_filename(chooser, c.pick[0].c_str());
      }
      pump_for(std::chrono::milliseconds(300));
    }
    gtk_dialog_response(GTK_DIALOG(chooser), response);
    std::string got;
    ASSERT_TRUE(pump_until([&] {
      auto r = js(*host, "return String(window.__dialog);");
      got = r.ok() ? *r : "";
      return got != "undefined";
    }, std::chrono::seconds(10))) << c.call;
    EXPECT_EQ(got, c.answer) << c.call;
  }
}

TEST_F(WindowTest, FailedCallsRejectWithTheErrorTextItself) {
  auto host = open(kFixture);
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"invoke('no_such_command', {})", "command no_such_command not found"},
      {"invoke('task_cancel', {})",
       "invalid args `taskId` for command `task_cancel`: command task_cancel missing required key taskId"},
      {"invoke('opener.openUrl', {url: 'file:///etc/passwd'})", "opening this address is not allowed: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    std::string body = std::string("try { await window.__KELVARO_HOST__.") + c.call +
                       "; return 'resolved'; } catch (e) { return typeof e + ':' + e; }";
    EXPECT_EQ(js_ok(*host, body), std::string("string:") + c.error) << c.call;
  }
}

TEST_F(WindowTest, EventsArriveInEmissionOrderAndUnlistenStops) {
  auto host = open(kFixture);
  js_ok(*host,
        "window.__got = []; window.__un = await window.__KELVARO_HOST__.listen('probe', p => window.__got.push(p.n));"
        "return 'ok';");
  std::thread worker([host] {
    for (int i = 0; i < 100; ++i) host->emit("probe", base::Json{{"n", i}});
  });
  worker.join();
  for (int i = 100; i < 110; ++i) host->emit("probe", base::Json{{"n", i}});
  ASSERT_TRUE(pump_until([&] {
    auto r = js(*host, "return String(window.__got.length);");
    return r.ok() && *r == "110";
  }));
  EXPECT_EQ(js_ok(*host, "return String(window.__got.every((v, i) => v === i));"), "true")
      << js_ok(*host, "return JSON.stringify(window.__got);");
  js_ok(*host, "window.__un(); return 'ok';");
  host->emit("probe", base::Json{{"n", 999}});
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(js_ok(*host, "return String(window.__got.length);"), "110");
}

TEST_F(WindowTest, PolicyBlocksOtherOriginsAndNavigationAway) {
  auto host = open(kFixture);
  // An image from elsewhere is refused by the policy (before any request).
  EXPECT_EQ(js_ok(*host,
                  "return await new Promise(resolve => {"
                  "  document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective));"
                  "  const img = new Image(); img.src = 'http://127.0.0.1:9/x.png'; document.body.appendChild(img);"
                  "  setTimeout(() => resolve('not blocked'), 5000);"
                  "});"),
            "img-src");
  // Inline scripts of the served page run (their hashes are in the policy),
  // one added later does not.
  EXPECT_EQ(js_ok(*host, "return window.__bridgeAtStart;"), "object");
  EXPECT_EQ(js_ok(*host,
                  "return await new Promise(resolve => {"
                  "  document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective));"
                  "  const s = document.createElement('script'); s.textContent = 'window.__late = 1;';"
                  "  document.body.appendChild(s);"
                  "  setTimeout(() => resolve(window.__late ? 'ran' : 'silent'), 5000);"
                  "});"),
            "script-src-elem");
  // A path that is not in the table is answered with the entry page.
  EXPECT_EQ(js_ok(*host,
                  "return await new Promise(resolve => {"
                  "  const f = document.createElement('iframe'); f.src = '/no/such/page.html';"
                  "  f.onload = () => resolve(String(!!f.contentDocument.getElementById('p')));"
                  "  document.body.appendChild(f);"
                  "});"),
            "true");
  // Navigation to another origin and new windows are refused.
  js_ok(*host, "window.open('http://127.0.0.1:9/'); location.href = 'http://127.0.0.1:9/'; return 'ok';");
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(js_ok(*host, "return location.origin + location.pathname;"), "kelvaro://app/index.html");
}

TEST_F(WindowTest, ClosePageCanHoldBackThenDestroy) {
  auto host = open(kFixture);
  js_ok(*host,
        "window.__closes = 0; await window.__KELVARO_HOST__.listen('window:close-requested', p => {"
        "  window.__closes++; window.__payload = p; }); return 'ok';");
  host->request_close();
  pump_for(std::chrono::milliseconds(3600));  // past the fallback: the page answered, so it stays
  ASSERT_TRUE(host->window_alive());
  EXPECT_EQ(js_ok(*host, "return window.__closes + ':' + JSON.stringify(window.__payload);"), "1:null");
  js(*host, "window.__KELVARO_HOST__.invoke('window.destroy', {}); return 'ok';");
  EXPECT_TRUE(pump_until([&] { return !host->window_alive(); }, std::chrono::seconds(20)));
}

TEST_F(WindowTest, CloseDestroysAtOnceWhenTheWebProcessIsGone) {
  auto host = open(kFixture);
  js_ok(*host, "await window.__KELVARO_HOST__.listen('window:close-requested', () => {}); return 'ok';");
  host->terminate_web_process();
  ASSERT_TRUE(pump_until([&] { return host->web_process_gone(); }, std::chrono::seconds(10)));
  host->request_close();
  EXPECT_FALSE(host->window_alive());
}

TEST_F(WindowTest, SubframesGetNoBridgeAndTheirCallsAreRefused) {
  auto host = open(kFixture);
  EXPECT_EQ(js_ok(*host,
                  "return await new Promise(resolve => {"
                  "  const f = document.createElement('iframe'); f.srcdoc = '<p>inner</p>';"
                  "  f.onload = async () => {"
                  "    const w = f.contentWindow;"
                  "    let call;"
                  "    try { call = await w.webkit.messageHandlers.kelvaro.postMessage("
                  "      JSON.stringify({cmd: 'pool_definitions', args: {}, top: w.top === w})); }"
                  "    catch (e) { call = 'rejected'; }"
                  "    resolve(typeof w.__KELVARO_HOST__ + ' ' + call);"
                  "  };"
                  "  document.body.appendChild(f);"
                  "});"),
            "undefined {\"error\":\"calls are accepted only from the main frame\"}");
}

TEST_F(WindowTest, CloseFallsBackWhenThePageCannotAnswer) {
  // A page stuck in a loop: the delivery never completes, the window goes
  // after the fallback.
  auto stuck = open(kFixture);
  js_ok(*stuck, "setTimeout(() => { for (;;) {} }, 50); return 'ok';");
  pump_for(std::chrono::milliseconds(200));
  stuck->request_close();
  EXPECT_TRUE(pump_until([&] { return !stuck->window_alive(); }, std::chrono::seconds(10)));
}

TEST(Assets, OnlyADevelopmentBuildLoadsThePageFromTheDevelopmentServer) {
  pw::AppConfig config = pw::build_app_config(kFixture);
#ifdef KELVARO_TEST_DEV_SERVER
  EXPECT_EQ(config.start_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(config.page_origin, "http://127.0.0.1:1420");
#else
  EXPECT_EQ(config.start_url, pw::kStartUrl);
  EXPECT_EQ(config.page_origin, pw::kOrigin);
#endif
  struct Case {
    const char* url;
    const char* origin;
    bool same;
  } cases[] = {
      {"kelvaro://app/index.html", "kelvaro://app", true},
      {"kelvaro://app", "kelvaro://app", false},
      {"kelvaro://apple/index.html", "kelvaro://app", false},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", true},
      {"http://127.0.0.1:14200/", "http://127.0.0.1:1420", false},
      {"http://127.0.0.1:1420.evil/", "http://127.0.0.1:1420", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pw::same_page_origin(c.url, c.origin), c.same) << c.url;
}

TEST(Assets, PolicyCarriesTheHashesOfTheInlineScriptsAndTheBundle) {
  EXPECT_EQ(pw::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const char html[] =
      "<html><head><script>var a = 1;</script><SCRIPT type=\"module\" crossorigin src=\"/b.js\"></SCRIPT>"
      "<script src='/missing.js'></script><script >var c = 2;\n</script></head></html>";
  const char js[] = "export {};";
  const pw::Asset table[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(html), sizeof html - 1, "text/html; charset=utf-8"},
      {"/b.js", reinterpret_cast<const unsigned char*>(js), sizeof js - 1, "text/javascript; charset=utf-8"},
  };
  EXPECT_EQ(pw::inline_scripts(html), (std::vector<std::string>{"var a = 1;", "var c = 2;\n"}));
  std::string policy = pw::content_security_policy(table, table[0]);
  EXPECT_EQ(policy, std::string(pw::kBasePolicy) + "; script-src 'self' " + pw::sha256_source(js) + " " +
                        pw::sha256_source("var a = 1;") + " " + pw::sha256_source("var c = 2;\n"));
  // A one-character change of a script changes its hash.
  EXPECT_NE(pw::sha256_source("var a = 1;"), pw::sha256_source("var a = 2;"));
  // Lookup: "/" and unknown paths give the entry page, queries are ignored.
  for (const char* path : {"/", "/nothing/here", "/index.html?x=1", "/b.js#frag"}) {
    const pw::Asset* a = pw::find_asset(table, path);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->path, std::string_view(path).rfind("/b.js", 0) == 0 ? "/b.js" : "/index.html") << path;
  }
}

TEST(Assets, TheEmbeddedPageIsStoredCompressedAndServedAsTheRequestAccepts) {
  // Every file of the built page is stored with Brotli and comes back whole.
  auto table = pw::embedded_assets();
  ASSERT_FALSE(table.empty());
  for (const auto& a : table) {
    SCOPED_TRACE(a.path);
    EXPECT_TRUE(a.brotli);
    auto raw = pw::asset_bytes(a);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), a.raw_size);
    ASSERT_NE(a.digest, nullptr);
    EXPECT_EQ(pw::sha256_source(*raw), a.digest);
  }
  const pw::Asset* index = pw::find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(pw::asset_bytes(*index)->find("id=\"root\""), std::string::npos);

  struct Case {
    const char* accept;
    bool br;
  } cases[] = {
      {"gzip, deflate, br", true}, {"br", true},          {"BR;q=0.5", true},      {"gzip, br;q=1.0", true},
      {"", false},                 {"gzip, deflate", false}, {"br;q=0", false},     {"br;q=0.000, gzip", false},
      {"brotli", false},           {"identity", false},   {" br ; q=0.1 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(pw::accepts_brotli(c.accept), c.br);
    auto served = pw::serve_asset(*index, c.accept);
    ASSERT_TRUE(served.has_value());
    if (c.br) {
      EXPECT_STREQ(served->encoding, "br");
      EXPECT_EQ(served->body(), std::string_view(reinterpret_cast<const char*>(index->data), index->size));
    } else {
      EXPECT_EQ(served->encoding, nullptr);
      EXPECT_EQ(served->body(), *pw::asset_bytes(*index));
    }
  }
  // An uncompressed table is served as it stands.
  const char plain[] = "<html></html>";
  const pw::Asset uncompressed{"/index.html", reinterpret_cast<const unsigned char*>(plain), sizeof plain - 1,
                               "text/html; charset=utf-8"};
  EXPECT_EQ(pw::serve_asset(uncompressed, "br")->body(), plain);
  EXPECT_EQ(pw::serve_asset(uncompressed, "br")->encoding, nullptr);
  // A cut stream, or one longer or shorter than recorded, is refused.
  pw::Asset cut_short = *index;
  cut_short.size = index->size / 2;
  for (std::size_t recorded : {index->raw_size, index->raw_size - 1, index->raw_size + 1}) {
    pw::Asset a = recorded == index->raw_size ? cut_short : *index;
    a.raw_size = recorded;
    EXPECT_FALSE(pw::asset_bytes(a).has_value()) << recorded;
    EXPECT_FALSE(pw::serve_asset(a, "").has_value()) << recorded;
  }
}

// Spawns a program with HOME (and the XDG folders) moved to home; stderr to
// a file, or to err_fd when one is given. Gives the pid.
pid_t spawn_with_home(const std::vector<std::string>& args, const fs::path& home, const fs::path& err_file,
                      int err_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The page checks the distribution server at start: as root the program
  // runs in a network namespace of its own (loopback only), so no lookup
  // leaves this machine.
  std::vector<std::string> a;
  if (::geteuid() == 0 && ::system("unshare -n true 2>/dev/null") == 0) a = {"unshare", "-n"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(WindowProgram, OpensItsWindowAndRefusesASecondInstance) {
  auto home = kelvaro_test::fresh_dir("home");
  std::string exe = kelvaro_test::binary_dir().string() + "/kelvaro";
  pid_t first = spawn_with_home({exe}, home, home / "first.err");
  ASSERT_GT(first, 0);
  std::string win;
  for (int i = 0; i < 150 && win.empty(); ++i) {
    win = run_output("xdotool search --onlyvisible --pid " + std::to_string(first) + " --name '^Kelvaro$' 2>/dev/null");
    if (win.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(win.empty()) << "no window";
  win = win.substr(0, win.find('\n'));
  std::string info = run_output("xwininfo -id " + win);
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;

  pid_t second = spawn_with_home({exe}, home, home / "second.err");
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::ifstream err(home / "second.err");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Kelvaro is already running with this data directory."), std::string::npos) << text;

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
}

// The page starts loading as soon as the instance lock is held, beside the
// rest of the set-up step: a step that fails after that still ends the
// program with its message, and nothing it started keeps its stderr open.
TEST(WindowProgram, ASetupFailureAfterTheLockEndsEverythingItStarted) {
  auto home = kelvaro_test::fresh_dir("home");
  // The task store cannot be opened: its file is a folder.
  fs::create_directories(home / ".local/share/org.ostrel.kelvaro/tasks.db/in-the-way");
  std::string exe = kelvaro_test::binary_dir().string() + "/kelvaro";
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = spawn_with_home({exe}, home, {}, fds[1]);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  // Read until every holder of the pipe has gone (a guard against a hang,
  // not a speed check).
  std::string text;
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < guard) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    closed = n == 0;
  }
  close(fds[0]);
  EXPECT_TRUE(closed) << "stderr still open: a process of the program stayed\n" << text;
  int status = 0;
  if (!closed) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(text.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << text;
}

// Run by LocalStorageSurvivesARestart in a process of its own: one window
// over the given website-data folder, writing or reading local storage.
void run_storage_child(const char* mode, const char* dir) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto host = pw::WindowHost::create(dir, kFixture);
  host->show_and_load();
  ASSERT_TRUE(pump_until([&] { return host->page_loaded(); }));
  std::optional<base::Result<std::string>> out;
  std::string body = std::string(mode) == "write"
                         ? "localStorage.setItem('kelvaro:probe', 'kept'); return 'written';"
                         : "return String(localStorage.getItem('kelvaro:probe'));";
  host->run_javascript(body, [&](base::Result<std::string> r) { out.emplace(std::move(r)); });
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  ASSERT_TRUE(out->ok()) << out->error();
  std::ofstream(std::string(dir) + "/result.txt") << **out;
  // Let the web process write its storage before the window goes.
  gtk_widget_destroy(host->gtk_window());
  pump_for(std::chrono::milliseconds(1500));
}

class StorageChild : public testing::Test {
 public:
  void TestBody() override {
    run_storage_child(std::getenv("KELVARO_TEST_STORAGE_MODE"), std::getenv("KELVARO_TEST_STORAGE_DIR"));
  }
};

// Registered only inside the helper process, so test discovery never lists it.
[[maybe_unused]] const bool kStorageChildRegistered = [] {
  if (std::getenv("KELVARO_TEST_STORAGE_MODE") && std::getenv("KELVARO_TEST_STORAGE_DIR")) {
    testing::RegisterTest("WindowChild", "Storage", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new StorageChild; });
  }
  return true;
}();

TEST(WindowRestart, LocalStorageSurvivesARestart) {
  auto dir = kelvaro_test::fresh_dir("storage");
  auto run_child = [&](const char* mode) {
    return run_self("WindowChild.Storage",
                    {std::string("KELVARO_TEST_STORAGE_MODE=") + mode, "KELVARO_TEST_STORAGE_DIR=" + dir.string()});
  };
  auto result = [&] {
    std::ifstream in(dir / "result.txt");
    std::string s;
    std::getline(in, s);
    return s;
  };
  ASSERT_EQ(run_child("write"), 0);
  EXPECT_EQ(result(), "written");
  ASSERT_EQ(run_child("read"), 0);
  EXPECT_EQ(result(), "kept");
}

}  // namespace

// ---------------------------------------------------------------- the page's
// layout and paint in the real window, and revealing outputs

std::string WindowTest::page(pw::WindowHost& host, const std::string& body) {
  auto r = js(host, kPageHelpers + body);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

std::map<std::string, base::Json> WindowTest::tasks(pw::WindowHost& host) {
  std::map<std::string, base::Json> by_id;
  base::Json all;
  if (base::parse_json(page(host, "return JSON.stringify(await window.__KELVARO_HOST__.invoke('tasks_snapshot'));"), all) &&
      all.is_array())
    for (const auto& t : all)
      if (t.is_object() && t.contains("id") && t["id"].is_string()) by_id[t["id"].get<std::string>()] = t;
  return by_id;
}

std::shared_ptr<pw::WindowHost> WindowTest::open_page_without_tips(kelvaro_test::ScopedEnv& env) {
  env.set("LANGUAGE", "en");
  auto host = open(pw::embedded_assets());
  page(*host, kelvaro_test::kCloseStartupTips);
  return host;
}

namespace {

// The window's pixels as the X server holds them.
struct Shot {
  GdkPixbuf* pixbuf = nullptr;
  ~Shot() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  const guchar* at(int x, int y) const {
    return gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
  }
  int luma(int x, int y) const {
    const guchar* p = at(x, y);
    return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
  }
  // The colour as 0xRRGGBB.
  int rgb(int x, int y) const {
    const guchar* p = at(x, y);
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
  // The mean brightness step from one row to the next over a rectangle.
  double row_steps(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n) sum += std::abs(luma(x, y) - luma(x, y + 1));
    return n ? sum / n : 0;
  }
  double mean(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n) sum += luma(x, y);
    return n ? sum / n : 0;
  }
};

void shoot(pw::WindowHost& host, Shot& shot) {
  pump_for(std::chrono::milliseconds(100));
  if (shot.pixbuf) g_object_unref(shot.pixbuf);
  GdkWindow* window = gtk_widget_get_window(host.gtk_window());
  shot.pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
}

// Shoots until the pixels show what `ready` looks for (up to 30 s).
bool shoot_until(pw::WindowHost& host, Shot& shot, const std::function<bool(const Shot&)>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    shoot(host, shot);
    if (shot.pixbuf && ready(shot)) return true;
    if (std::chrono::steady_clock::now() > deadline || !shot.pixbuf) return false;
  }
}

}  // namespace

TEST_F(WindowTest, LongTextsOfThePageAreNotCutInEitherLanguage) {
  auto host = open(pw::embedded_assets());
  gtk_window_resize(GTK_WINDOW(host->gtk_window()), 1280, 900);
  struct Language {
    const char* code;
    const char* settings;
    const char* media;
    const char* image_export;
    const char* dependencies;
    const char* system_first;
    const char* general;
  };
  for (const Language& l : {Language{"en", "Settings", "Media Tools", "Image & Frame Export", "Dependencies",
                                     "System first (PATH)", "General"},
                            Language{"zh", "设置", "媒体工具", "图片与帧导出", "依赖", "优先系统版本（PATH）", "通用"}}) {
    SCOPED_TRACE(l.code);
    // The page in that language, without the start-up tips over it.
    js_ok(*host, std::string("localStorage.setItem('kelvaro:startup-tips-dismissed', '1');"
                             "await window.__KELVARO_HOST__.invoke('set_language', {language: '") +
                     l.code + "'}); window.__before = 1; setTimeout(() => location.reload(), 0); return 'ok';");
    ASSERT_TRUE(pump_until([&] {
      auto r = js(*host, std::string("return String(!window.__before && document.readyState === 'complete' && "
                                     "!!document.querySelector('[aria-label=\"") + l.settings + "\"]'));");
      return r.ok() && *r == "true";
    })) << "the page did not come back in " << l.code;
    auto check = [&](const std::string& body) {
      auto r = js(*host, kPageHelpers + body);
      if (r.ok()) return *r;
      ADD_FAILURE() << r.error() << "\nthe page shows: " << js_ok(*host, "return document.body.innerText.slice(0, 600);");
      return std::string("failed");
    };

    // The media tabs keep equal widths; the long one wraps instead of being cut.
    EXPECT_EQ(check(std::string("await press('") + l.media + "');"
                    "const label = await wait(() => byText('" + l.image_export + "'), 'tab');"
                    "const tab = label.closest('[role=tab]');"
                    "const widths = [...tab.parentElement.children].map((t) => Math.round(t.getBoundingClientRect().width));"
                    "return JSON.stringify({label: cut(label), tab: cut(tab), equal: widths.every((w) => Math.abs(w - widths[0]) <= 1)});"),
              R"({"label":"","tab":"","equal":true})");
    // The tool source's option of the system's copies.
    EXPECT_EQ(check(std::string("await press('") + l.settings + "'); await press('" + l.dependencies + "');"
                    "const option = await wait(() => byText('" + l.system_first + "'), 'option');"
                    "return cut(option.closest('[role=radio]'));"),
              "");
    // The output folder's placeholder fits its box.
    EXPECT_EQ(check(std::string("await press('") + l.general + "');"
                    "const input = await wait(() => document.getElementById('settings-output-directory'), 'input');"
                    "const style = getComputedStyle(input);"
                    "const context = document.createElement('canvas').getContext('2d');"
                    "context.font = style.font;"
                    "const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);"
                    "const need = context.measureText(input.placeholder).width;"
                    "return need <= room ? '' : `${Math.ceil(need)} > ${room}`;"),
              "");
  }
}

TEST_F(WindowTest, TheDialogOverlayDimsThePageBehindIt) {
  auto host = open(pw::embedded_assets());
  // The view does not composite (its policy is fixed for its life): the
  // overlay dims the page without blurring it.
  EXPECT_FALSE(host->compositing());
  // Fine stripes over the page, under the overlay of the start-up tips
  // (which open on a first start).
  js_ok(*host, std::string(kPageHelpers) +
                   "await wait(() => document.querySelector('[role=dialog]'), 'dialog');"
                   "const stripes = document.createElement('div');"
                   "stripes.style.cssText = 'position:fixed;inset:0;z-index:40;"
                   "background:repeating-linear-gradient(to bottom,#000 0 2px,#fff 2px 4px)';"
                   "document.body.appendChild(stripes); return 'ok';");
  // Left of the centred panel: only the overlay over the stripes. The
  // window's pixels follow the page a few frames late: each state is
  // awaited by what it looks like.
  const int x0 = 40, x1 = 300, y0 = 120, y1 = 680;
  // Dimmed to half over even stripes (a mean of 127 under a 50 % black
  // overlay), where the page's light background alone would stay near white.
  Shot with_dialog;
  ASSERT_TRUE(shoot_until(*host, with_dialog, [&](const Shot& s) { return s.mean(x0, y0, x1, y1) < 100; }))
      << "the overlay over the stripes never showed: mean " << with_dialog.mean(x0, y0, x1, y1);
  // Past the overlay's fade-in: half of the stripes' light (their mean of
  // 127 under a 50 % black overlay).
  Shot settled;
  EXPECT_TRUE(shoot_until(*host, settled, [&](const Shot& s) { return std::abs(s.mean(x0, y0, x1, y1) - 64) < 8; }))
      << "the overlay does not dim the page to half: mean " << settled.mean(x0, y0, x1, y1);

  js_ok(*host, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 'ok';");
  // The stripes alone step by 255 every other row (127 on average).
  Shot bare;
  EXPECT_TRUE(shoot_until(*host, bare, [&](const Shot& s) { return s.row_steps(x0, y0, x1, y1) > 100; }))
      << "the stripes never showed without the dialog: " << bare.row_steps(x0, y0, x1, y1);
}

namespace {

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

TEST_F(WindowTest, OpenOutputRevealsTheFileInTheFileManagerOrOpensItsFolder) {
  auto host = open(kFixture);
  enum class Bus { with_bus, silent, missing_socket, none };
  struct Case {
    const char* name;
    Bus bus;
    const char* file_manager;  // "answer", "fail" or null (none on the bus)
    bool item_exists;
    bool shown;        // the file manager was asked to show the item
    bool folder_open;  // the folder was opened instead
  } cases[] = {
      {"a file manager shows the item", Bus::with_bus, "answer", true, true, false},
      {"a file manager that fails", Bus::with_bus, "fail", true, true, true},
      {"no file manager on the bus", Bus::with_bus, nullptr, true, false, true},
      {"a bus that takes the connection and never answers", Bus::silent, nullptr, true, false, true},
      {"a bus that has gone", Bus::missing_socket, nullptr, true, false, true},
      {"no session bus", Bus::none, nullptr, true, false, true},
      {"an item that is not there", Bus::with_bus, "answer", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = kelvaro_test::fresh_dir("output");
    auto item = dir / "clip [1].mp4";
    if (c.item_exists) kelvaro_test::write_file(item, "x");
    auto shown = dir.parent_path() / (dir.filename().string() + "-shown.txt");
    auto opened = dir.parent_path() / (dir.filename().string() + "-opened.txt");

    std::optional<kelvaro_test::PrivateBus> bus;
    std::optional<kelvaro_test::SilentBus> silent;
    kelvaro_test::ScopedEnv env;
    env.set("KELVARO_TEST_OPENED", opened.c_str());
    env.set("XDG_RUNTIME_DIR", nullptr);
    if (c.bus == Bus::with_bus) {
      bus.emplace();
      ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
      if (c.file_manager) {
        ASSERT_TRUE(bus->start_service(
            {(kelvaro_test::binary_dir() / "tests" / "fake_file_manager").string(), shown.string(), c.file_manager},
            "ready"));
      }
      env.set("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
    } else if (c.bus == Bus::silent) {
      silent.emplace();
      ASSERT_TRUE(silent->ok());
      env.set("DBUS_SESSION_BUS_ADDRESS", silent->address().c_str());
    } else if (c.bus == Bus::missing_socket) {
      env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
    } else {
      env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    }

    // The reveal answers in any case: a bus that does not answer holds it
    // for a few seconds at most.
    EXPECT_EQ(js_ok(*host, "return JSON.stringify(await window.__KELVARO_HOST__.invoke('opener.revealItemInDir', "
                           "{path: " + base::dump_json(base::Json(item.string())) + "}));"),
              "null");
    if (c.folder_open) {
      EXPECT_TRUE(pump_until([&] { return fs::exists(opened); }, std::chrono::seconds(10)));
    } else {
      pump_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(fs::exists(opened) ? kelvaro_test::read_file(opened) : "", c.folder_open ? dir.string() + "\n" : "");
    EXPECT_EQ(fs::exists(shown) ? kelvaro_test::read_file(shown) : "", c.shown ? file_uri(item) + "\t\n" : "");

    // The bus goes while the program runs on: it is not ended with it, and
    // the daemon is not left behind.
    if (bus) {
      auto config = bus->config().string();
      bus.reset();
      EXPECT_EQ(kelvaro_test::live_processes_with(config), 0) << "the bus's daemon was left running";
    }
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(js_ok(*host, "return 'alive';"), "alive");
  }
}

// A desktop with no application for a task's log file (the system's data
// folders hold the shared MIME database alone; this process's own opens
// folders): opening the file fails, and the page is told which file it was
// and why, in the user's language; a folder still opens.
TEST_F(WindowTest, OpeningAFileNoApplicationOpensNamesTheFileInTheUsersLanguage) {
  if (!std::getenv("KELVARO_TEST_BARE_DESKTOP")) {
    // GLib reads the data folders once in a process: the case runs again in
    // a process of its own that has these.
    auto dirs = kelvaro_test::fresh_dir("bare-desktop");
    std::error_code ec;
    fs::create_directory_symlink("/usr/share/mime", dirs / "mime", ec);
    ASSERT_EQ(run_self("WindowTest.OpeningAFileNoApplicationOpensNamesTheFileInTheUsersLanguage",
                       {"KELVARO_TEST_BARE_DESKTOP=1", "XDG_DATA_DIRS=" + dirs.string()}),
              0);
    return;
  }
  auto host = open(kFixture);
  auto dir = kelvaro_test::fresh_dir("logs");
  auto log = dir / "task 7.log";
  kelvaro_test::write_file(log, "$ yt-dlp --version\n2023.03.04\n");
  auto opened = dir / "opened.txt";
  kelvaro_test::ScopedEnv env;
  env.set("KELVARO_TEST_OPENED", opened.c_str());
  struct Case {
    const char* name;
    const char* locale;
    fs::path path;
    std::string answer;  // the call's value, or the text it rejects with
  } cases[] = {
      {"a log file, in English", "en", log, log.string() + ": no application is set to open files of this kind"},
      {"a log file, in Chinese", "zh-CN", log, log.string() + "：没有设置可打开此类文件的应用程序"},
      {"a folder opens", "en", dir, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::language::set_message_locale(c.locale);
    EXPECT_EQ(js_ok(*host, "try { return JSON.stringify(await window.__KELVARO_HOST__.invoke('opener.openPath', "
                           "{path: " + base::dump_json(base::Json(c.path.string())) + "})); }"
                           "catch (e) { return String(e && e.message !== undefined ? e.message : e); }"),
              c.answer);
  }
  core::language::set_message_locale("en");
  EXPECT_TRUE(pump_until([&] { return fs::exists(opened); }, std::chrono::seconds(10)));
  EXPECT_EQ(fs::exists(opened) ? kelvaro_test::read_file(opened) : "", dir.string() + "\n");
}

TEST_F(WindowTest, ADevelopmentServerPageGetsTheBridgeAndKeepsItsOrigin) {
  // The development build's road, with a loopback server in the place of
  // the development server.
  kelvaro_test::HttpFixture server;
  kelvaro_test::HttpFixture::Route page;
  page.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelvaro</title></head>"
              "<body><p id=\"p\">served</p></body></html>";
  page.content_type = "text/html; charset=utf-8";
  server.add("/", page);
  pw::AppConfig config = pw::build_app_config(kFixture);
  config.start_url = server.url("/");
  config.page_origin = server.url("");
  auto host = open(std::move(config));
  EXPECT_EQ(js_ok(*host, "return document.getElementById('p').textContent;"), "served");
  EXPECT_EQ(js_ok(*host, "return JSON.stringify(await window.__KELVARO_HOST__.invoke('pool_definitions', {}) !== null);"),
            "true");
  // Away from its origin (the embedded page included) it does not go.
  js_ok(*host, "location.href = 'kelvaro://app/index.html'; return 'ok';");
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(js_ok(*host, "return location.href;"), server.url("/"));
}

// ---------------------------------------------------------------- the page
// loaded again when its process dies

namespace {

// The web processes this process started (their parent is this process).
std::set<pid_t> own_web_processes() {
  std::set<pid_t> out;
  for (const auto& stat : platform::process_stat::all()) {
    if (stat.ppid == ::getpid() && stat.alive() && stat.comm == "WebKitWebProces") out.insert(stat.pid);
  }
  return out;
}

// Kills a web process with SIGSEGV, as a fault of its own would, and waits
// until the host has seen the death. The process's first handler of the
// signal (JavaScriptCore's, for faults of its own code) lets a signal that
// came from outside pass; the next one finds the default action.
bool segfault(pid_t pid, pw::WindowHost& host, int deaths) {
  for (int i = 0; i < 20; ++i) {
    if (::kill(pid, SIGSEGV) != 0 && errno != ESRCH) return false;
    if (pump_until([&] { return host.web_process_deaths() >= deaths; }, std::chrono::milliseconds(500))) return true;
  }
  return false;
}

// A web process of this process's own that is not among `seen` (added to
// it), or -1.
pid_t new_web_process(std::set<pid_t>& seen) {
  pid_t found = -1;
  pump_until([&] {
    for (pid_t pid : own_web_processes())
      if (!seen.count(pid)) found = pid;
    return found > 0;
  }, std::chrono::seconds(10));
  if (found > 0) seen.insert(found);
  return found;
}

}  // namespace

TEST_F(WindowTest, AKilledPageComesBackAndRunningTasksGoOn) {
  // A task that keeps running meanwhile: a download from a loopback server
  // that never ends.
  kelvaro_test::HttpFixture server;
  kelvaro_test::HttpFixture::Route endless;
  endless.body = std::string(16384, 'x');
  endless.chunk = 4096;
  endless.pause = std::chrono::milliseconds(200);
  endless.announce_length = false;
  endless.endless = true;
  server.add("/clip.mp4", endless);

  auto seen = own_web_processes();
  auto host = open(pw::embedded_assets());
  pid_t web = new_web_process(seen);
  ASSERT_GT(web, 0) << "no web process of the window's own";
  auto out = kelvaro_test::fresh_dir("downloads");
  std::string task = js_ok(*host, "const r = await window.__KELVARO_HOST__.invoke('network_submit', {intent: {type: 'form', "
                                  "data: {mode: 'video', url: " + base::dump_json(base::Json(server.url("/clip.mp4"))) +
                                  ", outputDirectory: " + base::dump_json(base::Json(out.string())) + "}}});"
                                  "return r.taskId;");
  ASSERT_FALSE(task.empty());
  auto status = [&] {
    return js_ok(*host, "const all = await window.__KELVARO_HOST__.invoke('tasks_snapshot');"
                        "const t = all.find((t) => t.id === " + base::dump_json(base::Json(task)) + ");"
                        "return t ? t.status : 'none';");
  };
  ASSERT_TRUE(pump_until([&] { return status() == "running"; })) << status();

  const std::string en(
      "The page stopped unexpectedly and was loaded again. Running tasks were not affected.");
  const std::string zh("页面意外停止，已重新加载。正在运行的任务不受影响。");
  ASSERT_TRUE(segfault(web, *host, 1)) << "the death went unnoticed";
  ASSERT_TRUE(pump_until([&] { return host->page_loaded() && !host->web_process_gone(); })) << "the page did not come back";
  EXPECT_FALSE(host->page_stopped());
  // The page answers again, says it was loaded again, and the task it did
  // not see start is still running, its events reaching the new page.
  EXPECT_EQ(js_ok(*host, "return String(window.__KELVARO_PAGE_RELOADED__);"), "true");
  EXPECT_TRUE(pump_until([&] {
    auto r = js(*host, "return document.body.innerText;");
    return r.ok() && (r->find(en) != std::string::npos || r->find(zh) != std::string::npos);
  })) << "no notice of the reload";
  EXPECT_EQ(status(), "running");
  // The task's events reach the new page: its end, asked for from there.
  js_ok(*host, "window.__events = []; await window.__KELVARO_HOST__.listen('task-event', (e) => window.__events.push(e));"
               "await window.__KELVARO_HOST__.invoke('task_cancel', {taskId: " + base::dump_json(base::Json(task)) + "});"
               "return 'ok';");
  EXPECT_TRUE(pump_until([&] {
    auto r = js(*host, "return String(window.__events.some((e) => JSON.stringify(e).includes(" +
                           base::dump_json(base::Json(task)) + ")));");
    return r.ok() && *r == "true";
  })) << "the task's events do not reach the page";
  EXPECT_TRUE(pump_until([&] { return status() == "canceled"; })) << status();
  // A reload of the page's own does not say it again.
  js_ok(*host, "setTimeout(() => location.reload(), 0); return 'ok';");
  ASSERT_TRUE(pump_until([&] {
    auto r = js(*host, "return String(document.readyState === 'complete' && window.__events === undefined);");
    return r.ok() && *r == "true";
  }));
  EXPECT_EQ(js_ok(*host, "return String(window.__KELVARO_PAGE_RELOADED__);"), "undefined");

  // Two more deaths within the minute: the window stops reloading and says
  // how to go on, in the language of the core's messages.
  for (int death = 2; death <= 3; ++death) {
    web = new_web_process(seen);
    ASSERT_GT(web, 0) << "no web process after the reload";
    ASSERT_TRUE(segfault(web, *host, death));
    if (death == 2) {
      ASSERT_TRUE(pump_until([&] { return host->page_loaded() && !host->web_process_gone(); }));
    }
  }
  EXPECT_TRUE(host->page_stopped());
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pump_until([&] {
    shown = gtk_bin_get_child(GTK_BIN(host->gtk_window()));
    return shown && GTK_IS_LABEL(shown);
  }, std::chrono::seconds(10))) << "the window shows no message";
  const std::string message(pw::page_stopped_message(core::language::message_locale()));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(shown)), message);
  EXPECT_NE(message.find(core::language::message_locale().rfind("zh", 0) == 0 ? "重新启动" : "start it again"),
            std::string::npos);
  // Nothing holds a close back any more.
  host->request_close();
  EXPECT_FALSE(host->window_alive());
}

namespace {

// Where the page's scrolling surface is, in window pixels, and how far it
// is scrolled.
struct Surface {
  int left = 0, top = 0, width = 0, height = 0;
  int scroll = 0, max_scroll = 0;
};

std::optional<Surface> read_surface(const std::string& json) {
  base::Json j;
  if (!base::parse_json(json, j) || !j.is_object()) return std::nullopt;
  Surface s;
  s.left = j.value("left", 0);
  s.top = j.value("top", 0);
  s.width = j.value("width", 0);
  s.height = j.value("height", 0);
  s.scroll = j.value("scroll", 0);
  s.max_scroll = j.value("max", 0);
  return s;
}

constexpr const char* kSurfaceScript =
    "const m = document.querySelector('main.workspace-surface'); const r = m.getBoundingClientRect();"
    "return JSON.stringify({left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width),"
    "height: Math.round(r.height), scroll: Math.round(m.scrollTop), max: m.scrollHeight - m.clientHeight});";

// The share of the surface's pixels of `after` that equal those of
// `before` `shift` rows further down. Left out: the scrollbar's column, the
// pages' toolbar that stays at the top, the notices' corner.
double shifted_match(const Shot& before, const Shot& after, const Surface& s, int shift) {
  const int x0 = s.left + 160, x1 = s.left + s.width - 24;
  const int y0 = s.top + 90, y1 = s.top + s.height - 8 - std::max(0, shift);
  const int w = gdk_pixbuf_get_width(after.pixbuf), h = gdk_pixbuf_get_height(after.pixbuf);
  long same = 0, all = 0;
  for (int y = std::max(0, y0); y < std::min(h - std::max(0, shift), y1); y += 2)
    for (int x = std::max(0, x0); x < std::min(w, x1); x += 2, ++all)
      if (std::abs(after.luma(x, y) - before.luma(x, y + shift)) <= 8) ++same;
  return all ? static_cast<double>(same) / static_cast<double>(all) : 1.0;
}

// Keeps the two pictures of a failed check beside the test's files; gives
// where.
std::string keep_pictures(const Shot& before, const Shot& after, int n) {
  auto dir = kelvaro_test::test_root() / "pictures";
  fs::create_directories(dir);
  for (const auto& [shot, name] : {std::pair{&before, "before"}, std::pair{&after, "after"}})
    if (shot->pixbuf)
      gdk_pixbuf_save(shot->pixbuf, (dir / (std::to_string(n) + "-" + name + ".png")).c_str(), "png", nullptr, nullptr);
  return (dir / std::to_string(n)).string() + "-*.png";
}

}  // namespace

// Fresh windows, each put through what a person does most: the web video
// page's advanced options opened and closed, every media tab, the start-up
// dialog closed, every page scrolled with the wheel. The page's process
// must live through all of it, and the screen must show every scroll.
TEST_F(WindowTest, EverydayActionsKeepThePageAliveAndEveryScrollPainted) {
  constexpr int kStarts = 4;
  const std::vector<std::string> media_tabs = {"Transcode", "Remux", "Stream Extract", "GIF",
                                               "Image & Frame Export", "PR Smart Compat"};
  const std::vector<std::vector<std::string>> pages = {
      {"Tasks"}, {"Bilibili"}, {"Aria2 Download"}, {"Music"}, {"Settings", "General"},
      {"Settings", "Dependencies"}, {"Settings", "About"}};
  // A download that never ends, so that a close asks first.
  kelvaro_test::HttpFixture server;
  kelvaro_test::HttpFixture::Route endless;
  endless.body = std::string(16384, 'x');
  endless.chunk = 4096;
  endless.pause = std::chrono::milliseconds(200);
  endless.announce_length = false;
  endless.endless = true;
  for (int start = 0; start < kStarts; ++start) server.add("/clip-" + std::to_string(start) + ".mp4", endless);
  int actions = 0, scrolls_seen = 0;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    kelvaro_test::ScopedEnv env;
    env.set("LANGUAGE", "en");
    auto host = open(pw::embedded_assets());
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(host->gtk_window())));
    auto page = [&](const std::string& body) {
      auto r = js(*host, kPageHelpers + body);
      EXPECT_TRUE(r.ok()) << r.error();
      ++actions;
      return r.ok() ? *r : std::string();
    };
    auto alive = [&] { return host->web_process_deaths() == 0 && !host->web_process_gone(); };

    // The start-up tips open on a first start; Escape closes them, and the
    // screen shows the page undimmed again.
    page("await wait(() => document.querySelector('[role=dialog]'), 'dialog');"
         "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 'ok';");
    ASSERT_TRUE(pump_until([&] {
      auto r = js(*host, "return String(!document.querySelector('[role=dialog]'));");
      return r.ok() && *r == "true";
    })) << "the start-up dialog stayed";
    Shot undimmed;
    EXPECT_TRUE(shoot_until(*host, undimmed, [](const Shot& s) { return s.mean(20, 20, 200, 200) > 200; }))
        << "the screen still shows the dialog's overlay";

    // With a task running, a close asks first. The core's events go to the
    // window of the first start (the set-up step runs once per test
    // process), so the guard, which needs the page to see the task, is
    // checked there.
    if (start == 0) {
      // The guard shows centred on the screen (it grows into place), and
      // Cancel takes it away again.
      const std::string task = page(
          "const r = await window.__KELVARO_HOST__.invoke('network_submit', {intent: {type: 'form', data: {mode: 'video', url: " +
          base::dump_json(base::Json(server.url("/clip-" + std::to_string(start) + ".mp4"))) + ", outputDirectory: " +
          base::dump_json(base::Json(kelvaro_test::fresh_dir("downloads").string())) + "}}}); return r.taskId;");
      std::string task_status;
      EXPECT_TRUE(pump_until([&] {
        task_status = js_ok(*host, "const all = await window.__KELVARO_HOST__.invoke('tasks_snapshot');"
                                   "const t = all.find((t) => t.id === " + base::dump_json(base::Json(task)) + ");"
                                   "return t ? t.status : 'none';");
        auto r = js(*host, "return String(!!document.querySelector('[aria-label$=\" active task\"]'));");
        return task_status == "running" && r.ok() && *r == "true";
      })) << "the task is " << task_status << ", or the page does not count it";
      host->request_close();
      ++actions;
      const std::string panel_script =
          "const d = document.querySelector('[role=dialog]'); if (!d) return '';"
          "const r = d.getBoundingClientRect(); return JSON.stringify({left: Math.round(r.left),"
          "top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)});";
      ASSERT_TRUE(pump_until([&] {
        auto r = js(*host, panel_script);
        return r.ok() && !r->empty();
      })) << "no close guard";
      // Read with each picture: the panel grows into place.
      std::string panel_json;
      Shot guard;
      EXPECT_TRUE(shoot_until(*host, guard, [&](const Shot& s) {
        panel_json = js_ok(*host, panel_script);
        base::Json panel;
        if (!base::parse_json(panel_json, panel) || !panel.is_object()) return false;
        const int px = panel.value("left", 0), py = panel.value("top", 0);
        const int pw_ = panel.value("width", 0), ph = panel.value("height", 0);
        // The panel's card where the page has it, the dimmed page around it.
        return s.mean(px + pw_ / 4, py + ph / 3, px + 3 * pw_ / 4, py + ph / 2) > 200 && s.mean(20, 20, 200, 200) < 150;
      })) << "the close guard is not where the page has it: " << panel_json << " (pictures: "
          << keep_pictures(guard, guard, actions) << ")";
      page("const d = document.querySelector('[role=dialog]');"
           "[...d.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Cancel').click(); return 'ok';");
      Shot closed;
      EXPECT_TRUE(shoot_until(*host, closed, [](const Shot& s) { return s.mean(20, 20, 200, 200) > 200; }))
          << "the close guard stays on the screen";
      page("await window.__KELVARO_HOST__.invoke('task_cancel', {taskId: " + base::dump_json(base::Json(task)) +
           "}); return 'ok';");
      EXPECT_TRUE(pump_until([&] {
        auto r = js(*host, "const all = await window.__KELVARO_HOST__.invoke('tasks_snapshot');"
                           "return String(all.every((t) => t.status !== 'running' && t.status !== 'queued' && t.status !== 'canceling'));");
        return r.ok() && *r == "true";
      })) << "the task did not end";
    }

    // One wheel scroll of `clicks` notches (down when positive) over the
    // surface, checked on the screen.
    auto scroll = [&](int clicks) {
      std::optional<Surface> surface;
      Shot before, again;
      // A still picture to compare with (animations of the last action over,
      // a smooth scroll among them), and the offset it shows: the page's
      // offset is read around the second picture and must not change, or
      // the picture would be compared as if taken at another offset.
      ASSERT_TRUE(shoot_until(*host, before, [&](const Shot& s) {
        auto first = read_surface(js_ok(*host, kSurfaceScript));
        shoot(*host, again);
        surface = read_surface(js_ok(*host, kSurfaceScript));
        return first && surface && first->scroll == surface->scroll && first->max_scroll == surface->max_scroll &&
               shifted_match(s, again, *surface, 0) > 0.999;
      })) << "the page never stood still";
      run_output("xdotool mousemove --window " + xid + " " + std::to_string(surface->left + 10) + " " +
                 std::to_string(surface->top + surface->height / 2) + " click --repeat " + std::to_string(std::abs(clicks)) +
                 " --delay 30 " + (clicks > 0 ? "5" : "4"));
      ++actions;
      // The screen shows the new position: the old picture moved by as
      // much as the page says it scrolled (read with each picture: a smooth
      // scroll takes a few frames), not the old picture where it was.
      const bool room = clicks > 0 ? surface->scroll < surface->max_scroll : surface->scroll > 0;
      Shot shown;
      int moved = 0;
      double moved_match = 0, still_match = 0;
      EXPECT_TRUE(shoot_until(*host, shown, [&](const Shot& s) {
        auto now = read_surface(js_ok(*host, kSurfaceScript));
        if (!now) return false;
        moved = now->scroll - surface->scroll;
        if (moved == 0) return !room;
        moved_match = moved > 0 ? shifted_match(before, s, *surface, moved) : shifted_match(s, before, *surface, -moved);
        still_match = shifted_match(before, s, *surface, 0);
        return moved_match >= 0.9 && moved_match > still_match;
      })) << "the screen keeps the old view: " << moved_match << " moved, " << still_match << " still, by " << moved
          << " (pictures: " << keep_pictures(before, shown, actions) << ")";
      if (moved == 0) return;
      ++scrolls_seen;
    };

    // Web video: the advanced options opened and closed (the page scrolled
    // while they are open).
    page("await press('Web Video'); await wait(() => byText('Advanced options'), 'advanced'); return 'ok';");
    const std::string toggle =
        "const b = byText('Advanced options').closest('button[aria-expanded]'); b.click();"
        "await new Promise((r) => setTimeout(r, 250)); return b.getAttribute('aria-expanded');";
    for (int i = 0; i < 3 && alive(); ++i) {
      EXPECT_EQ(page(toggle), "true");
      for (int k = 0; k < 2; ++k) scroll(5);
      scroll(-10);
      EXPECT_EQ(page(toggle), "false");
    }
    // Every media tab, each scrolled down and back.
    page("await press('Media Tools'); return 'ok';");
    for (const auto& tab : media_tabs) {
      if (!alive()) break;
      page("await press(" + base::dump_json(base::Json(tab)) + "); await new Promise((r) => setTimeout(r, 250)); return 'ok';");
      scroll(5);
      scroll(-5);
    }
    // Every other page.
    for (const auto& steps : pages) {
      if (!alive()) break;
      for (const auto& label : steps)
        page("await press(" + base::dump_json(base::Json(label)) + "); await new Promise((r) => setTimeout(r, 250)); return 'ok';");
      scroll(5);
      scroll(-5);
    }
    EXPECT_TRUE(alive()) << "the page's process died";
    gtk_widget_destroy(host->gtk_window());
  }
  EXPECT_GE(actions, 200);
  // Most pages are longer than the window: the screen was checked often.
  EXPECT_GE(scrolls_seen, 40);
}

namespace {

// The page's toolbar over the page's text scrolled under it: the toolbar's
// rectangle in window pixels (its bottom border left out), the colour its
// background must have (the card token), and a marker that shows where the
// scrolled content is on the screen.
constexpr const char* kToolbarOverTextScript = R"JS(
const toolbar = await wait(() => [...document.querySelectorAll('div')].find((e) => getComputedStyle(e).position === 'sticky'), 'toolbar');
let scroller = toolbar.parentElement;
while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
if (!scroller) throw new Error('nothing scrolls under the toolbar');
// Only the toolbar's own background: its buttons and badge are hidden
// (their places kept).
for (const item of toolbar.children) item.style.visibility = 'hidden';
scroller.scrollTo({top: 0, behavior: 'instant'});
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const bar = toolbar.getBoundingClientRect();
const textLines = () => {
  const lines = [];
  const walker = document.createTreeWalker(scroller, NodeFilter.SHOW_TEXT);
  for (let n; (n = walker.nextNode());) {
    if (toolbar.contains(n) || !n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) if (r.width > 20 && r.left >= bar.left && r.right <= bar.right) lines.push(r);
  }
  return lines;
};
// The first line of the page's text below the toolbar that a scroll can
// bring to the toolbar's middle.
const max = scroller.scrollHeight - scroller.clientHeight;
const middle = bar.top + bar.height / 2;
const line = textLines().find((r) => r.top > bar.bottom + 40 && r.top + r.height / 2 - middle <= max);
if (!line) throw new Error(`no text to scroll under the toolbar (${scroller.scrollHeight} over ${scroller.clientHeight})`);
const shift = Math.round(line.top + line.height / 2 - middle);
if (getComputedStyle(scroller).position === 'static') scroller.style.position = 'relative';
const marker = document.createElement('div');
const box = scroller.getBoundingClientRect();
marker.style.cssText = `position:absolute;z-index:10;width:24px;height:24px;background:#ff00ff;` +
  `left:${scroller.clientWidth - 40}px;top:${shift + bar.bottom - box.top + 60}px`;
scroller.appendChild(marker);
scroller.scrollTo({top: shift, behavior: 'instant'});
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const now = toolbar.getBoundingClientRect();
const under = textLines().filter((r) => r.top < now.bottom && r.bottom > now.top).length;
const probe = document.createElement('div');
probe.style.background = 'var(--card)';
document.body.appendChild(probe);
const colour = getComputedStyle(probe).backgroundColor;
probe.remove();
const m = marker.getBoundingClientRect();
// The surface's rounded corners clip the toolbar's ends: 16 px are left out
// on either side.
return JSON.stringify({left: Math.ceil(now.left) + 16, top: Math.ceil(now.top), right: Math.floor(now.right) - 16,
  bottom: Math.floor(now.bottom) - 1, scroll: scroller.scrollTop, shift, under, colour,
  marker: {x: Math.round(m.left + m.width / 2), y: Math.round(m.top + m.height / 2)}});
)JS";

int css_rgb(const std::string& css) {
  int r = -1, g = -1, b = -1;
  if (std::sscanf(css.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3) return -1;
  return (r << 16) | (g << 8) | b;
}

}  // namespace

// The window draws no backdrop blur: the page's toolbar, translucent over
// a blur in a browser, is opaque in the window, so the text scrolled under
// it does not show through.
TEST_F(WindowTest, TextScrolledUnderTheToolbarDoesNotShowThrough) {
  kelvaro_test::ScopedEnv env;
  auto host = open_page_without_tips(env);
  auto page = [&](const std::string& body) { return this->page(*host, body); };
  // The web video page with its advanced options open: longer than the window.
  page("await press('Web Video');"
       "const b = (await wait(() => byText('Advanced options'), 'advanced')).closest('button[aria-expanded]');"
       "if (b.getAttribute('aria-expanded') !== 'true') b.click(); return 'ok';");
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    page(std::string("document.documentElement.classList.toggle('dark', ") + (std::string(theme) == "dark" ? "true" : "false") +
         "); await new Promise((r) => setTimeout(r, 250)); return 'ok';");
    base::Json bar;
    ASSERT_TRUE(base::parse_json(page(kToolbarOverTextScript), bar) && bar.is_object());
    ASSERT_GT(bar.value("under", 0), 0) << "no text under the toolbar: " << base::dump_json(bar);
    const int expected = css_rgb(bar.value("colour", std::string()));
    ASSERT_GE(expected, 0) << base::dump_json(bar);
    const int mx = bar["marker"].value("x", 0), my = bar["marker"].value("y", 0);
    const int shift = bar.value("shift", 0);
    // The screen shows the scrolled page: the marker where the page has it
    // now, not where it was before the scroll.
    Shot shot;
    ASSERT_TRUE(shoot_until(*host, shot, [&](const Shot& s) {
      const int h = gdk_pixbuf_get_height(s.pixbuf);
      return s.rgb(mx, my) == 0xff00ff && (my + shift >= h || s.rgb(mx, my + shift) != 0xff00ff);
    })) << "the scroll never showed: " << base::dump_json(bar);
    const int x0 = bar.value("left", 0), x1 = bar.value("right", 0);
    const int y0 = bar.value("top", 0), y1 = bar.value("bottom", 0);
    int other = 0, first = -1;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (const int c = shot.rgb(x, y); c != expected) {
          if (other++ == 0) first = c;
        }
    char seen[16];
    std::snprintf(seen, sizeof seen, "#%06x", first);
    EXPECT_EQ(other, 0) << "of " << (x1 - x0) * (y1 - y0) << " pixels of the toolbar, " << other
                        << " are not its colour " << bar.value("colour", std::string()) << " (the first " << seen
                        << "): " << base::dump_json(bar) << " (pictures: " << keep_pictures(shot, shot, std::string(theme) == "dark" ? 901 : 900) << ")";
  }
}

// ------------------------------------------------- clicks behind the keys
// typed before them

namespace {

// Busy loops beside the window, four for each processor, in a group of
// their own; each also ends as soon as this process is gone.
class BusyLoops {
 public:
  BusyLoops() {
    const unsigned n = 4 * std::max(1u, std::thread::hardware_concurrency());
    const std::string loop = "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do :; done";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    for (unsigned i = 0; i < n; ++i) {
      posix_spawnattr_setpgroup(&attr, group_);
      std::vector<std::string> args = {"sh", "-c", loop};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawnp(&pid, "sh", nullptr, &attr, argv.data(), environ) == 0) {
        if (group_ == 0) group_ = pid;
        pids_.push_back(pid);
      }
    }
    posix_spawnattr_destroy(&attr);
  }
  ~BusyLoops() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  std::size_t count() const { return pids_.size(); }

 private:
  pid_t group_ = 0;
  std::vector<pid_t> pids_;
};

// xdotool commands, each a command line of its own (xdotool's type takes
// every word after it as text): a click at a point of the window, and
// typing at a person's pace.
std::string click_at(const std::string& xid, const std::string& point) {
  return "xdotool mousemove --window " + xid + " " + point + " click 1";
}
std::string type_text(const std::string& text, int delay_ms = 90) {
  // xdotool reads the text in the locale's encoding.
  return "LC_ALL=C.UTF-8 xdotool type --delay " + std::to_string(delay_ms) + " '" + text + "'";
}
// One after the other, as fast as they can run.
std::string then(std::initializer_list<std::string> commands) {
  std::string line;
  for (const auto& c : commands) line += (line.empty() ? "" : " && ") + c;
  return line;
}

// The cases' pages: a field with a button below it (f, b), and two fields
// (a, b), at fixed points of the window.
constexpr const char* kFieldAndButton =
    "<input id=\"f\" style=\"position:absolute;left:20px;top:20px;width:300px;height:30px\">"
    "<button id=\"b\" style=\"position:absolute;left:20px;top:100px;width:100px;height:40px\">go</button>";
constexpr const char* kTwoFields =
    "<input id=\"a\" style=\"position:absolute;left:20px;top:20px;width:300px;height:30px\">"
    "<input id=\"b\" style=\"position:absolute;left:20px;top:100px;width:300px;height:30px\">";

// A text member of a record, or "" (absent, null, not a text).
std::string text_of(const base::Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A page slow to handle keys: a click right after the typing reaches the
// page only after every key typed before it, a wheel turned right after the
// click only after the click, and the barrier that keeps them there reaches
// none of the page's own scripts.
TEST_F(WindowTest, AClickRightAfterTypingComesAfterEveryTypedKey) {
  auto host = open(kFixture);
  const std::string xid = xid_of(*host);
  js_ok(*host,
        std::string("document.body.innerHTML = '") + kFieldAndButton +
        "<div style=\"height:5000px\"></div>';"
        "const f = document.getElementById('f');"
        // Each key costs the page 150 ms: the keys queue up behind it.
        "f.addEventListener('keydown', () => { const end = performance.now() + 150; while (performance.now() < end); });"
        "window.__seen = []; window.__atPress = null;"
        "for (const type of ['keydown', 'keyup']) document.addEventListener(type, (e) => window.__seen.push(e.key), true);"
        "document.getElementById('b').addEventListener('mousedown', () => {"
        "  window.__atPress = f.value; window.__scrollAtPress = window.scrollY; });"
        "return 'ok';");
  ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
  ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "f"; }));
  ASSERT_EQ(run_pumping(then({type_text("abcdefghij", 20), click_at(xid, "60 120"), "xdotool click 5"})), 0);
  ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(window.__atPress !== null);") == "true"; }))
      << "the click never reached the page";
  EXPECT_EQ(js_ok(*host, "return window.__atPress;"), "abcdefghij") << "the click came before some of the keys";
  EXPECT_EQ(js_ok(*host, "return document.getElementById('f').value;"), "abcdefghij");
  EXPECT_EQ(js_ok(*host, "return String(document.activeElement.id);"), "b");
  // The page was where the click was made, and the wheel scrolled it after.
  EXPECT_EQ(js_ok(*host, "return String(window.__scrollAtPress);"), "0") << "the wheel came before the click";
  EXPECT_TRUE(pump_until([&] { return js_ok(*host, "return String(window.scrollY > 0);") == "true"; }))
      << "the wheel never scrolled the page";
  // The page's own listeners saw the typed keys and nothing else.
  EXPECT_EQ(js_ok(*host, "return window.__seen.join(' ');"), "a a b b c c d d e e f f g g h h i i j j");
  // The click went on at the page's word on the barrier.
  EXPECT_EQ(host->input_barriers_seen(), 1);
  EXPECT_EQ(host->input_holds_given_up(), 0);
}

// Two fields, the first slow to handle keys, on a busy machine: text typed
// into the first, a click into the second and text typed right after it,
// each round as fast as xdotool goes. Every key lands in the field it was
// typed into: the click waits for the keys before it, and the keys after
// it for the page's report of the click.
TEST_F(WindowTest, KeysTypedRightAfterAClickLandInTheFieldClicked) {
  auto host = open(kFixture);
  const std::string xid = xid_of(*host);
  js_ok(*host,
        std::string("document.body.innerHTML = '") + kTwoFields + "';"
        "document.getElementById('a').addEventListener('keydown', () => {"
        "  const end = performance.now() + 150; while (performance.now() < end); });"
        "return 'ok';");
  BusyLoops load;
  ASSERT_GT(load.count(), 0u);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    js_ok(*host, "for (const id of ['a', 'b']) document.getElementById(id).value = ''; document.activeElement.blur(); return 'ok';");
    ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
    ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "a"; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(run_pumping(then({type_text("abcdefghij", 20), click_at(xid, "100 115"), type_text("klmnopq", 20)})), 0);
    EXPECT_TRUE(pump_until([&] { return js_ok(*host, "return document.getElementById('b').value;").size() >= 7; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(js_ok(*host, "return document.getElementById('a').value;"), "abcdefghij");
    EXPECT_EQ(js_ok(*host, "return document.getElementById('b').value;"), "klmnopq");
  }
  EXPECT_GE(host->input_barriers_seen(), 3);
  EXPECT_EQ(host->input_holds_given_up(), 0);
}

namespace {

// The web view inside the window.
WebKitWebView* web_view_of(pw::WindowHost& host) {
  std::vector<GtkWidget*> todo{GTK_WIDGET(host.gtk_window())};
  while (!todo.empty()) {
    GtkWidget* w = todo.back();
    todo.pop_back();
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) todo.push_back(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// An input method that takes every key for itself, marking each as IBus's
// module marks a key it took, and never gives one back.
struct KeepingContext {
  WebKitInputMethodContext parent;
};
struct KeepingContextClass {
  WebKitInputMethodContextClass parent_class;
};
G_DEFINE_TYPE(KeepingContext, keeping_context, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

gboolean keeping_context_filter(WebKitInputMethodContext*, GdkEventKey* event) {
  event->state |= pw::InputOrder::kInputMethodTookMask;
  return TRUE;
}
void keeping_context_preedit(WebKitInputMethodContext*, gchar** text, GList** underlines, guint* cursor) {
  if (text) *text = g_strdup("");
  if (underlines) *underlines = nullptr;
  if (cursor) *cursor = 0;
}
void keeping_context_class_init(KeepingContextClass* klass) {
  auto* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  im->filter_key_event = keeping_context_filter;
  im->get_preedit = keeping_context_preedit;
}
void keeping_context_init(KeepingContext*) {}

}  // namespace

// An input method that took both halves of the barrier and never gives
// them back holds the click behind typed keys only for a bounded time, not
// for as long as the page lives.
TEST_F(WindowTest, AClickHeldForABarrierAnInputMethodKeepsGoesOnInTime) {
  auto host = open(kFixture);
  const std::string xid = xid_of(*host);
  WebKitWebView* view = web_view_of(*host);
  ASSERT_NE(view, nullptr);
  js_ok(*host, std::string("document.body.innerHTML = '") + kFieldAndButton + "';"
               "window.__pressed = false;"
               "document.getElementById('b').addEventListener('mousedown', () => { window.__pressed = true; });"
               "return 'ok';");
  ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
  ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "f"; }));
  auto* keeping = static_cast<WebKitInputMethodContext*>(g_object_new(keeping_context_get_type(), nullptr));
  webkit_web_view_set_input_method_context(view, keeping);
  g_object_unref(keeping);
  ASSERT_EQ(run_pumping(then({type_text("ab", 20), click_at(xid, "60 120")})), 0);
  ASSERT_TRUE(pump_until([&] { return host->input_holding(); })) << "the click was not held";
  EXPECT_TRUE(pump_until([&] { return js_ok(*host, "return String(window.__pressed);") == "true"; },
                         std::chrono::seconds(pw::BarrierJudge::kKeptAfterSeconds + 60)))
      << "the click never went on";
  EXPECT_EQ(host->input_holds_given_up(), 1);
  webkit_web_view_set_input_method_context(view, nullptr);
}

// While a click is held behind typed keys, two keys come to the view that
// must not wait behind it: one an input method gives back (IBus and Fcitx
// mark it so), typed before the click, and a press the page left unhandled
// (the Shift of a capital), which WebKit hands to GTK again. The page is kept
// from going on (it sits in a prompt) until both have come. The given-back
// key lands in the first field, and no key typed after the click is lost,
// among them characters xdotool typed by binding a spare key code for the
// moment, held until long after it put the key code back.
TEST_F(WindowTest, KeysGivenBackDuringAHoldGoOnAheadOfTheHeldClick) {
  auto host = open(kFixture);
  const std::string xid = xid_of(*host);
  WebKitWebView* view = web_view_of(*host);
  ASSERT_NE(view, nullptr);
  WebKitScriptDialog* dialog = nullptr;
  auto on_dialog = +[](WebKitWebView*, WebKitScriptDialog* d, gpointer data) -> gboolean {
    *static_cast<WebKitScriptDialog**>(data) = webkit_script_dialog_ref(d);
    return TRUE;
  };
  const gulong handler = g_signal_connect(view, "script-dialog", G_CALLBACK(on_dialog), &dialog);
  js_ok(*host,
        std::string("document.body.innerHTML = '") + kTwoFields + "';"
        "let asked = false;"
        "document.getElementById('a').addEventListener('keydown', () => { if (!asked) { asked = true; prompt('wait'); } });"
        "return 'ok';");
  ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
  ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "a"; }));
  ASSERT_EQ(run_pumping(then({type_text("aB", 20), click_at(xid, "100 115"), type_text("xy周杰")})), 0);
  ASSERT_TRUE(pump_until([&] { return dialog != nullptr && host->input_holding(); })) << "the click was not held";
  // A 'z' typed before the click, given back now by an input method.
  GdkWindow* window = gtk_widget_get_window(host->gtk_window());
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_z, &keys,
                                                &n_keys) && n_keys > 0);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_z;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.state = pw::InputOrder::kInputMethodGaveBackMask;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gdk_event_put(event);
    gdk_event_free(event);
  }
  g_free(keys);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_TRUE(host->input_holding());
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  g_signal_handler_disconnect(view, handler);
  EXPECT_TRUE(pump_until([&] { return js_ok(*host, "return document.getElementById('b').value;").size() >= 8; }))
      << "the keys after the click never came: " << js_ok(*host, "return document.getElementById('b').value;");
  EXPECT_EQ(js_ok(*host, "return document.getElementById('a').value;"), "aBz");
  EXPECT_EQ(js_ok(*host, "return document.getElementById('b').value;"), "xy周杰");
  EXPECT_EQ(host->input_holds_given_up(), 0);
}

// The output folder fields and the proxy fields beside them, typed into at
// a person's pace on a machine busy with twice as many loops as it has
// processors, each submit pressed as the typing ends: the fields and what
// each submit took hold the whole text.
TEST_F(WindowTest, FoldersAndProxiesTypedUnderLoadAreTakenWholeByTheSubmit) {
  kelvaro_test::ScopedEnv env;
  auto host = open_page_without_tips(env);
  const std::string xid = xid_of(*host);
  auto page = [&](const std::string& body) { return this->page(*host, body); };
  auto centre = [&](const std::string& element) { return this->centre(*host, element); };
  auto value_of = [&](const std::string& id) {
    return page("return document.getElementById(" + base::dump_json(base::Json(id)) + ").value;");
  };
  auto field_id = [&](const std::string& prefix) {
    return page("return (await wait(() => document.querySelector('main input[id^=\"" + prefix + "\"]'), '" + prefix + "')).id;");
  };
  auto tasks = [&] { return this->tasks(*host); };
  // Sets a field as if pasted (the address of a download is not what is
  // checked here).
  auto paste = [&](const std::string& element, const std::string& text) {
    page("const e = await wait(() => " + element + ", 'field');"
         "const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
         "Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, " + base::dump_json(base::Json(text)) + ");"
         "e.dispatchEvent(new Event('input', {bubbles: true})); return 'ok';");
  };
  const auto root = kelvaro_test::fresh_dir("typed");
  // Long folder names, as a user's are: the text ends well after the
  // typing of its first part would have been taken.
  auto folder_for = [&](const std::string& page_name) {
    auto dir = root / "homes" / "someuser" / "Videos" / (page_name + "-downloads") / "this-week";
    fs::create_directories(dir);
    return dir.string();
  };
  const std::string proxy = "http://127.0.0.1:9";
  const std::string submit_button =
      "[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Add to task queue' && !b.disabled)";

  BusyLoops load;
  ASSERT_GT(load.count(), 0u);

  // Settings: the default export folder and the global proxy, then Save.
  {
    SCOPED_TRACE("settings");
    page("await press('Settings'); await press('General'); return 'ok';");
    const std::string folder = folder_for("settings");
    const std::string output = centre("document.getElementById('settings-output-directory')");
    const std::string proxy_at = centre("document.getElementById('settings-proxy')");
    // The save button shows once the form differs from what is saved.
    paste("document.getElementById('settings-proxy')", "x");
    const std::string save = centre(
        "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save settings')");
    paste("document.getElementById('settings-proxy')", "");
    ASSERT_EQ(run_pumping(then({click_at(xid, output), type_text(folder), click_at(xid, proxy_at), type_text(proxy),
                                click_at(xid, save)})),
              0);
    base::Json saved;
    EXPECT_TRUE(pump_until([&] {
      return base::parse_json(page("return JSON.stringify(await window.__KELVARO_HOST__.invoke('app_settings'));"), saved) &&
             text_of(saved, "proxy") == proxy;
    }, std::chrono::seconds(60))) << "the settings were not saved: " << base::dump_json(saved);
    EXPECT_EQ(text_of(saved, "defaultOutputDirectory"), folder);
    EXPECT_EQ(value_of("settings-output-directory"), folder);
    EXPECT_EQ(value_of("settings-proxy"), proxy);
  }

  // Web Video and Torrent & link: the output folder and the proxy, then
  // Add to task queue.
  kelvaro_test::HttpFixture server;
  kelvaro_test::HttpFixture::Route clip;
  clip.body = std::string(4096, 'x');
  server.add("/clip.mp4", clip);
  struct Tool {
    const char* label;
    const char* name;
    const char* output_prefix;
    const char* proxy_prefix;
    const char* address;  // the field the download's address goes in
  } tools[] = {
      {"Web Video", "network", "network-output", "network-proxy", "document.querySelector('main input[id^=\"network-url\"]')"},
      {"Aria2 Download", "aria2", "aria2-output", "aria2-proxy", "document.querySelector('main textarea[id^=\"aria2-uri\"]')"},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.label);
    page("await press(" + base::dump_json(base::Json(tool.label)) + "); return 'ok';");
    const std::string folder = folder_for(tool.name);
    paste(tool.address, server.url("/clip.mp4"));
    const std::string output_id = field_id(tool.output_prefix), proxy_id = field_id(tool.proxy_prefix);
    const std::string output = centre("document.getElementById('" + output_id + "')");
    const std::string proxy_at = centre("document.getElementById('" + proxy_id + "')");
    const std::string submit = centre(submit_button);
    const auto before = tasks();
    ASSERT_EQ(run_pumping(then({click_at(xid, output), type_text(folder), click_at(xid, proxy_at), type_text(proxy),
                                click_at(xid, submit)})),
              0);
    base::Json record;
    ASSERT_TRUE(pump_until([&] {
      for (const auto& [id, t] : tasks())
        if (!before.count(id)) record = t;
      return record.is_object();
    }, std::chrono::seconds(60))) << "no task was added";
    EXPECT_EQ(value_of(output_id), folder);
    EXPECT_EQ(value_of(proxy_id), proxy);
    // The task's folder, and the folder its tool runs in (the stored
    // record keeps no proxy: it may carry a password).
    const base::Json data = record["intent"].value("data", base::Json::object());
    EXPECT_EQ(text_of(data, "outputDirectory"), folder) << base::dump_json(record);
    EXPECT_EQ(text_of(record, "workingDir"), folder) << base::dump_json(record);
  }
  // Every click held behind typed keys went on at the page's word.
  EXPECT_GE(host->input_barriers_seen(), 1);
  EXPECT_EQ(host->input_holds_given_up(), 0);
}

// A fresh page on a busy machine: the output folder already filled in, the
// download's address typed as a user types it and Add to task queue clicked
// as the typing ends, before the page has had the preview of what was typed
// (the preview it had, of the form without an address, was refused): that
// first click queues the task, on each page whose button once waited for
// that preview: Bilibili, Web Video and Aria2.
TEST_F(WindowTest, TheFirstSubmitRightAfterTheTypingQueuesItsTaskOnEveryPage) {
  kelvaro_test::ScopedEnv env;
  const auto root = kelvaro_test::fresh_dir("first-submit");
  // BBDown, which cannot be had here: a stand-in that records its runs.
  const auto tools = root / "tools";
  fs::create_directories(tools);
  fs::copy_file(kelvaro_test::source_dir() / "tests" / "features" / "bilibili" / "fake_bbdown.sh", tools / "BBDown");
  fs::permissions(tools / "BBDown", fs::perms::owner_all, fs::perm_options::add);
  env.set("PIPX_BIN_DIR", tools.c_str());
  auto host = open_page_without_tips(env);
  const std::string xid = xid_of(*host);
  kelvaro_test::HttpFixture server;
  kelvaro_test::HttpFixture::Route clip;
  clip.body = std::string(4096, 'x');
  server.add("/clip.mp4", clip);
  struct Tool {
    const char* label;
    const char* name;
    const char* address;  // the field the download's address goes in
    const char* output;   // the output folder field
    std::string url;
  } pages[] = {
      {"Bilibili", "bilibili", "main input[id^=\"bilibili-\"][id$=\"-url\"]",
       "main input[id^=\"bilibili-\"][id$=\"-outputDirectory\"]", "BV1xx411c7mD"},
      {"Web Video", "network", "main input[id^=\"network-url\"]", "main input[id^=\"network-output\"]",
       server.url("/clip.mp4")},
      {"Aria2 Download", "aria2", "main textarea[id^=\"aria2-uri\"]", "main input[id^=\"aria2-output\"]",
       server.url("/clip.mp4")},
  };
  BusyLoops load;
  ASSERT_GT(load.count(), 0u);
  for (const auto& tool : pages) {
    SCOPED_TRACE(tool.label);
    page(*host, "await press(" + base::dump_json(base::Json(tool.label)) + "); return 'ok';");
    const std::string folder = (root / (std::string(tool.name) + "-downloads")).string();
    fs::create_directories(folder);
    // The folder as if pasted: its preview, without an address, is refused.
    page(*host, "const e = await wait(() => document.querySelector('" + std::string(tool.output) + "'), 'field');"
                "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
                    base::dump_json(base::Json(folder)) + ");"
                "e.dispatchEvent(new Event('input', {bubbles: true})); return 'ok';");
    const std::string address = centre(*host, "document.querySelector('" + std::string(tool.address) + "')");
    const std::string submit = centre(
        *host, "[...document.querySelectorAll('main button')].find((b) => b.textContent.trim().toLowerCase() === 'add to task queue')");
    const auto before = tasks(*host);
    // The notices shown from now on (each goes after a few seconds).
    page(*host, "window.__notices = []; const seen = new Set();"
                "new MutationObserver(() => { for (const t of document.querySelectorAll('[data-sonner-toast]'))"
                "  if (!seen.has(t)) { seen.add(t); window.__notices.push(t.textContent); } })"
                ".observe(document.body, {subtree: true, childList: true}); return 'ok';");
    ASSERT_EQ(run_pumping(then({click_at(xid, address), type_text(tool.url, 20), click_at(xid, submit)})), 0);
    base::Json record;
    EXPECT_TRUE(pump_until([&] {
      for (const auto& [id, t] : tasks(*host))
        if (!before.count(id)) record = t;
      return record.is_object();
    }, std::chrono::seconds(60))) << "the click queued no task: " << page(*host,
        "return JSON.stringify({address: document.querySelector('" + std::string(tool.address) + "').value,"
        " notices: window.__notices});");
    const base::Json data = record.is_object() ? record["intent"].value("data", base::Json::object()) : base::Json::object();
    EXPECT_EQ(text_of(data, "outputDirectory"), folder) << base::dump_json(record);
  }
  // The stand-in ran the Bilibili task, not only its version probe.
  EXPECT_TRUE(pump_until([&] { return fs::exists(tools / "record" / "argv"); }, std::chrono::seconds(60)))
      << "BBDown never ran the task";
}

// GTK's criticals while this lives (GTK reports a misuse of its calls so).
class GtkCriticals {
 public:
  GtkCriticals()
      : handler_(g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, &GtkCriticals::on_log, this)) {}
  ~GtkCriticals() { g_log_remove_handler("Gtk", handler_); }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    static_cast<GtkCriticals*>(data)->seen_.emplace_back(message);
    g_log_default_handler(domain, level, message, nullptr);
  }
  guint handler_;
  std::vector<std::string> seen_;
};

// The chooser's list of files (its one tree view), or null.
GtkTreeView* file_list_of(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w)) return gtk_widget_get_mapped(w) ? GTK_TREE_VIEW(w) : nullptr;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkTreeView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = file_list_of(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Where a widget's centre is on the screen, as xdotool takes it ("x y").
std::string centre_of(GtkWidget* w) {
  if (!w || !gtk_widget_get_mapped(w)) return {};
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(w, top, a.width / 2, a.height / 2, &x, &y)) return {};
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return std::to_string(ox + x) + " " + std::to_string(oy + y);
}

// Pumps the loop until `read` answers the same twice a quarter of a second
// apart, and not empty; that answer, or empty when it never came to rest.
std::string settled(const std::function<std::string()>& read) {
  std::string now = read(), before;
  const bool rest = pump_until([&] {
    kelvaro_test::pump_for(std::chrono::milliseconds(250));
    before = std::exchange(now, read());
    return !now.empty() && now == before;
  });
  return rest ? now : std::string();
}

// The media page's file chooser, opened with a click and closed with the
// keyboard, its Cancel button, its Open button and a double click on the
// file, as a user does: the window's events go where GTK can take them.
TEST_F(WindowTest, TheFileChooserOpenedByAClickClosesWithoutComplaint) {
  kelvaro_test::ScopedEnv env;
  auto host = open_page_without_tips(env);
  const std::string xid = xid_of(*host);
  page(*host, "await press('Media Tools'); return 'ok';");
  const std::string dropzone = centre(*host, "document.querySelector('[data-testid=\"media-dropzone\"]')");
  const auto dir = kelvaro_test::fresh_dir("chooser");
  kelvaro_test::write_file(dir / "clip.mp4", "x");
  GtkCriticals criticals;
  for (const char* close : {"escape", "cancel", "open", "double-click"}) {
    SCOPED_TRACE(close);
    ASSERT_EQ(run_pumping(click_at(xid, dropzone)), 0);
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; })) << "no file chooser";
    GtkWidget* dialog = GTK_WIDGET(chooser);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(dialog); })) << "the chooser never showed";
    if (std::string(close) == "escape") {
      // The display has no window manager: the chooser is given the focus.
      const std::string chooser_xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(dialog)));
      ASSERT_EQ(run_pumping("xdotool windowfocus --sync " + chooser_xid + " && xdotool key Escape"), 0);
    } else if (std::string(close) == "cancel") {
      const std::string at =
          settled([&] { return centre_of(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)); });
      ASSERT_FALSE(at.empty()) << "the chooser never came to rest";
      ASSERT_EQ(run_pumping("xdotool mousemove " + at + " click 1"), 0);
    } else {
      // The file chosen in the folder as the chooser shows it: it lists the
      // folder and lays itself out in steps, and a choice made before the
      // listing ends can be dropped by it.
      const bool open = std::string(close) == "open";
      gtk_file_chooser_set_current_folder(chooser, dir.c_str());
      const std::string at = settled([&]() -> std::string {
        gtk_file_chooser_select_filename(chooser, (dir / "clip.mp4").c_str());
        GSList* picked = gtk_file_chooser_get_filenames(chooser);
        const bool chosen = picked && !picked->next && static_cast<const char*>(picked->data) == (dir / "clip.mp4").string();
        g_slist_free_full(picked, g_free);
        if (!chosen) return {};
        if (open) return centre_of(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
        // Within the chosen row's name, where the list's own window shows it.
        GtkTreeView* list = file_list_of(dialog);
        if (!list) return {};
        GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(list), nullptr);
        GdkRectangle cell{};
        if (rows) gtk_tree_view_get_cell_area(list, static_cast<GtkTreePath*>(rows->data), nullptr, &cell);
        g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        if (cell.height <= 0) return {};
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_tree_view_get_bin_window(list), &ox, &oy);
        return std::to_string(ox + cell.x + 40) + " " + std::to_string(oy + cell.y + cell.height / 2);
      });
      ASSERT_FALSE(at.empty()) << "the file was never shown chosen";
      ASSERT_EQ(run_pumping("xdotool mousemove " + at + (open ? " click 1" : " click --repeat 2 --delay 80 1")), 0);
    }
    ASSERT_TRUE(pump_until([&] { return open_chooser() == nullptr; })) << "the chooser stayed";
    // What the closing sent on has come through the loop and the page.
    ASSERT_EQ(run_pumping("xdotool mousemove --window " + xid + " " + dropzone), 0);
    EXPECT_EQ(js_ok(*host, "return 'ok';"), "ok");
  }
  EXPECT_TRUE(criticals.seen().empty()) << criticals.seen().size() << " criticals, the first: " << criticals.seen().front();
}

namespace {

// Characters put on the display's keyboard map, each on a key code no key
// uses, for as long as this lives: xdotool then types them as it types any
// key on the map. (Typing a character that is not on the map, it binds a
// spare key code for a moment and puts it back; GDK reads the key's
// character from the map as it reads the event, so a process that reads it
// only after the key code was put back, as a busy machine makes any process
// late, gets a key without a character. That is before the window sees the
// key; a quiet machine leaves the time to read it.)
class KeysOnTheMap {
 public:
  explicit KeysOnTheMap(const std::u32string& chars) : display_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(display_, &low, &high);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &per);
    for (int code = low; code <= high && bound_.size() < chars.size(); ++code) {
      bool unused = true;
      for (int j = 0; j < per; ++j) unused = unused && map[(code - low) * per + j] == NoSymbol;
      if (!unused) continue;
      KeySym sym = 0x1000000 + chars[bound_.size()];
      XChangeKeyboardMapping(display_, code, 1, &sym, 1);
      bound_.push_back(code);
    }
    XFree(map);
    XSync(display_, False);
    ok_ = bound_.size() == chars.size();
  }
  ~KeysOnTheMap() {
    for (int code : bound_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, code, 1, &none, 1);
    }
    XSync(display_, False);
  }
  bool ok() const { return ok_; }

 private:
  Display* display_;
  std::vector<int> bound_;
  bool ok_ = false;
};

}  // namespace

// Music as a user fills it on a busy machine: the keyword in Chinese, then
// a click into the download directory, Select All and a path, each as soon
// as the last has been typed, several times. Both fields hold what was typed
// into them.
TEST_F(WindowTest, AChineseKeywordAndAFolderTypedUnderLoadEachLandInTheirField) {
  kelvaro_test::ScopedEnv env;
  auto host = open_page_without_tips(env);
  const std::string xid = xid_of(*host);
  auto page = [&](const std::string& body) { return this->page(*host, body); };
  page("await press('Music'); return 'ok';");
  auto field = [&](const std::string& prefix) {
    return page("return (await wait(() => document.querySelector('main input[id^=\"" + prefix + "\"]'), '" + prefix + "')).id;");
  };
  const std::string keyword_id = field("music-keyword"), output_id = field("music-out");
  ASSERT_FALSE(keyword_id.empty());
  ASSERT_FALSE(output_id.empty());
  auto centre = [&](const std::string& id) {
    return page("const e = document.getElementById('" + id + "'); e.scrollIntoView({block: 'center'});"
                "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                "const r = e.getBoundingClientRect(); return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;");
  };
  auto value_of = [&](const std::string& id) { return page("return document.getElementById('" + id + "').value;"); };
  const std::string keyword = "周杰伦 晴天";
  KeysOnTheMap on_the_map(U"周杰伦晴天");
  ASSERT_TRUE(on_the_map.ok()) << "no spare key codes";
  const auto root = kelvaro_test::fresh_dir("music-typed");
  BusyLoops load;
  ASSERT_GT(load.count(), 0u);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = (root / "homes" / "someuser" / "Music" / ("week-" + std::to_string(round))).string();
    const std::string keyword_at = centre(keyword_id), output_at = centre(output_id);
    ASSERT_EQ(run_pumping(then({click_at(xid, keyword_at), "xdotool key ctrl+a", type_text(keyword),
                                click_at(xid, output_at), "xdotool key ctrl+a", type_text(folder)})),
              0);
    EXPECT_TRUE(pump_until([&] { return value_of(output_id).size() >= folder.size(); }, std::chrono::seconds(60)))
        << "the folder never arrived whole: " << value_of(output_id);
    EXPECT_EQ(value_of(keyword_id), keyword);
    EXPECT_EQ(value_of(output_id), folder);
  }
  EXPECT_EQ(host->input_holds_given_up(), 0);
}

namespace {

// Whether IBus and one of its engines (its component's name) are installed.
bool ibus_engine_installed(const std::string& component) {
  return std::system("command -v ibus-daemon >/dev/null && command -v ibus >/dev/null") == 0 &&
         fs::exists("/usr/share/ibus/component/" + component + ".xml");
}

// A window whose GTK takes an input method of a session bus of the test's
// own: a word composed in a field, and a click while it is composed.
class InputMethodWindowTest : public WindowTest {
 protected:
  // Types `keys` into a field of a fresh window (`turn_on` turns the input
  // method on for it first, once the field has the focus), and once the
  // engine shows `composing` underlined, clicks a button: the field holds
  // `word`, the part being composed taken once, and the button's press sees
  // it there.
  void click_while_composing(const std::string& keys, const std::string& composing, const std::string& word,
                             const std::function<bool()>& turn_on = nullptr) {
    auto host = open(kFixture);
    const std::string xid = xid_of(*host);
    js_ok(*host,
          std::string("document.body.innerHTML = '") + kFieldAndButton + "';"
          "const f = document.getElementById('f');"
          "window.__composing = ''; window.__atPress = null;"
          "f.addEventListener('compositionupdate', (e) => { window.__composing = e.data; });"
          "document.getElementById('b').addEventListener('mousedown', () => { window.__atPress = f.value; });"
          "return 'ok';");
    ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
    ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "f"; }));
    if (turn_on) {
      ASSERT_TRUE(turn_on()) << "the input method did not turn on";
    }
    ASSERT_EQ(run_pumping(type_text(keys, 120)), 0);
    ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return window.__composing;") == composing; }))
        << "the engine composed " << js_ok(*host, "return window.__composing;");
    ASSERT_EQ(run_pumping(click_at(xid, "60 120")), 0);
    ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(window.__atPress !== null);") == "true"; }))
        << "the click never reached the page";
    EXPECT_EQ(js_ok(*host, "return window.__atPress;"), word);
    // Back in the field, a digit through the input method: what it still
    // held of the word (a second commit, or the keys it would choose a
    // candidate for) comes ahead of the digit.
    ASSERT_EQ(run_pumping(then({click_at(xid, "300 35"), type_text("1", 120)})), 0);
    EXPECT_TRUE(pump_until([&] {
      const std::string value = js_ok(*host, "return document.getElementById('f').value;");
      return !value.empty() && value.back() == '1';
    })) << "the digit never came";
    EXPECT_EQ(js_ok(*host, "return document.getElementById('f').value;"), word + "1");
    EXPECT_EQ(host->input_holds_given_up(), 0);
  }
};

// IBus on a session bus of the test's own, and the window's GTK taking its
// input method: the daemon (it leaves its address in the test's home, for
// this display), answering once it lists its engines. Each case chooses its
// engine before it opens its window. The engines read their settings from a
// key file in the test's home: Hangul starts in its Hangul mode.
class IBusWindowTest : public InputMethodWindowTest {
 protected:
  static void SetUpTestSuite() {
    have_ibus_ = std::system("command -v ibus-daemon >/dev/null && command -v ibus >/dev/null") == 0;
    if (have_ibus_) {
      const char* config = std::getenv("XDG_CONFIG_HOME");
      ASSERT_TRUE(config);
      fs::create_directories(fs::path(config) / "glib-2.0" / "settings");
      kelvaro_test::write_file(fs::path(config) / "glib-2.0" / "settings" / "keyfile",
                               "[org/freedesktop/ibus/engine/hangul]\ninitial-input-mode='hangul'\n");
      bus_ = new kelvaro_test::PrivateBus;
      setenv("GTK_IM_MODULE", "ibus", 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
      const std::string script =
          "GSETTINGS_BACKEND=keyfile ibus-daemon --panel=disable --emoji-extension=disable "
          "--config=/usr/libexec/ibus-memconf -t refresh >/dev/null 2>&1 & d=$!; trap 'kill $d; wait $d' TERM;"
          "until ibus list-engine >/dev/null 2>&1; do kill -0 $d || exit 1; sleep 0.1; done; echo ready; wait $d";
      have_ibus_ = bus_->ok() && bus_->start_service({"sh", "-c", script}, "ready");
    }
    InputMethodWindowTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  static bool have_engine(const std::string& component) { return have_ibus_ && ibus_engine_installed(component); }

  // The engine the next window's input method gets, once the daemon
  // reports it (setting it answers 1 even when it took).
  static bool choose_engine(const std::string& engine) {
    const std::string script = "timeout 60 sh -c 'until [ \"$(ibus engine 2>/dev/null)\" = " + engine +
                               " ]; do ibus engine " + engine + " >/dev/null 2>&1; sleep 0.1; done'";
    return std::system(script.c_str()) == 0;
  }

  static inline bool have_ibus_ = false;
  static inline kelvaro_test::PrivateBus* bus_ = nullptr;
};

}  // namespace

// "xiazai" typed in pinyin shows 下载 underlined, still being composed; a
// click on a button right after commits it, as a browser does (IBus's GTK
// module clears a word of this engine on a press before WebKit would commit
// it).
TEST_F(IBusWindowTest, AWordBeingComposedIsCommittedByAClick) {
  if (!have_engine("libpinyin")) GTEST_SKIP() << "IBus with its pinyin engine is not installed";
  ASSERT_TRUE(choose_engine("libpinyin"));
  click_while_composing("xiazai", "下载", "下载");
}

// "dkssud" typed in Hangul commits 안 and shows 녕 underlined. This engine
// marks its syllable to be committed when the composition ends, and IBus's
// GTK module commits it itself on a press (and on a reset, in its
// synchronous mode): the click still commits it once.
TEST_F(IBusWindowTest, ASyllableComposedInHangulIsCommittedOnceByAClick) {
  if (!have_engine("hangul")) GTEST_SKIP() << "IBus with its Hangul engine is not installed";
  ASSERT_TRUE(choose_engine("hangul"));
  click_while_composing("dkssud", "녕", "안녕");
}

// Two fields, the first slow to handle keys, on a busy machine, IBus taking
// the keys: text typed into the first, the engine switched right after (as
// a person does from the panel, or a test from the command line), a click
// into the second and text typed right after it, each round as fast as
// xdotool goes. Every key lands in the field it was typed into.
TEST_F(IBusWindowTest, KeysTypedRightAfterAnEngineSwitchAndAClickLandInTheFieldClicked) {
  if (!have_ibus_) GTEST_SKIP() << "IBus is not installed";
  const std::string engines[] = {"xkb:us::eng", "xkb:gb::eng"};
  ASSERT_TRUE(choose_engine(engines[1]));
  auto host = open(kFixture);
  const std::string xid = xid_of(*host);
  js_ok(*host,
        std::string("document.body.innerHTML = '") + kTwoFields + "';"
        "document.getElementById('a').addEventListener('keydown', () => {"
        "  const end = performance.now() + 150; while (performance.now() < end); });"
        "return 'ok';");
  BusyLoops load;
  ASSERT_GT(load.count(), 0u);
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    js_ok(*host, "for (const id of ['a', 'b']) document.getElementById(id).value = ''; document.activeElement.blur(); return 'ok';");
    ASSERT_EQ(run_pumping(click_at(xid, "100 35")), 0);
    ASSERT_TRUE(pump_until([&] { return js_ok(*host, "return String(document.activeElement.id);") == "a"; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(run_pumping(then({type_text("abcdefghij", 20), "ibus engine " + engines[round % 2],
                                click_at(xid, "100 115"), type_text("klmnopqrstu", 20)})),
              0);
    EXPECT_TRUE(pump_until([&] { return js_ok(*host, "return document.getElementById('b').value;").size() >= 11; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(js_ok(*host, "return document.getElementById('a').value;"), "abcdefghij");
    EXPECT_EQ(js_ok(*host, "return document.getElementById('b').value;"), "klmnopqrstu");
  }
}

// The same cases with IBus's GTK module in its synchronous mode, which it
// reads once in a process: there it commits a syllable of Hangul on a reset
// (otherwise on the press), and it answers a key at once: Hangul takes the
// barrier's press and sends it on after, which is no barrier kept.
TEST(IBusSyncModeWindowTest, AWordBeingComposedIsCommittedOnceByAClick) {
  if (!ibus_engine_installed("libpinyin") || !ibus_engine_installed("hangul"))
    GTEST_SKIP() << "IBus with its pinyin and Hangul engines is not installed";
  EXPECT_EQ(run_self("IBusWindowTest.AWordBeingComposedIsCommittedByAClick:"
                     "IBusWindowTest.ASyllableComposedInHangulIsCommittedOnceByAClick",
                     {"IBUS_ENABLE_SYNC_MODE=1"}),
            0);
}

namespace {

// Fcitx5 on a session bus of the test's own, and the window's GTK taking its
// input method: the daemon, with a group of the US keyboard then pinyin,
// answering once its controller does. Its GTK module commits a word being
// composed on a loss of focus only once the daemon has answered, after the
// call that ends the composition.
class Fcitx5WindowTest : public InputMethodWindowTest {
 protected:
  static void SetUpTestSuite() {
    have_fcitx5_ = std::system("command -v fcitx5 >/dev/null && command -v fcitx5-remote >/dev/null && "
                               "command -v dbus-send >/dev/null") == 0 &&
                   fs::exists("/usr/share/fcitx5/addon/pinyin.conf");
    if (have_fcitx5_) {
      const char* config = std::getenv("XDG_CONFIG_HOME");
      ASSERT_TRUE(config);
      fs::create_directories(fs::path(config) / "fcitx5");
      kelvaro_test::write_file(fs::path(config) / "fcitx5" / "profile",
                               "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                               "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                               "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
                               "[GroupOrder]\n0=Default\n");
      bus_ = new kelvaro_test::PrivateBus;
      setenv("GTK_IM_MODULE", "fcitx", 1);
      setenv("XMODIFIERS", "@im=fcitx", 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
      const std::string script =
          "fcitx5 --disable=wayland,kimpanel,classicui,notificationitem >/dev/null 2>&1 & f=$!;"
          "trap 'kill $f; wait $f' TERM;"
          "until dbus-send --session --print-reply --dest=org.fcitx.Fcitx5 /controller "
          "org.fcitx.Fcitx.Controller1.CurrentInputMethod >/dev/null 2>&1; do kill -0 $f || exit 1; sleep 0.1; done;"
          "echo ready; wait $f";
      have_fcitx5_ = bus_->ok() && bus_->start_service({"sh", "-c", script}, "ready");
    }
    InputMethodWindowTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  // Turns pinyin on for the focused field, once the daemon reports it on.
  static bool pinyin_on() {
    return run_pumping("timeout 60 sh -c 'until [ \"$(fcitx5-remote 2>/dev/null)\" = 2 ]; do "
                       "fcitx5-remote -o >/dev/null 2>&1; sleep 0.1; done'") == 0;
  }

  static inline bool have_fcitx5_ = false;
  static inline kelvaro_test::PrivateBus* bus_ = nullptr;
};

}  // namespace

// "yinyue" typed in Fcitx5's pinyin shows "yin yue" underlined; a click on
// a button right after has it committed once, by the input method, after
// the round trip to its daemon that the window does not wait for in the
// call that ends the composition.
TEST_F(Fcitx5WindowTest, AWordBeingComposedIsCommittedOnceByAClick) {
  if (!have_fcitx5_) GTEST_SKIP() << "Fcitx5 with its pinyin is not installed";
  click_while_composing("yinyue", "yin yue", "yin yue", &pinyin_on);
}

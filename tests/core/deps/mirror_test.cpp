// The mirror against a loopback server: the client's requests, the
// manifest's failures, the mirror status beside installed records, and
// batch installations: install, update, reinstall, every failure leaving the
// old tool as it was, the in-use check, the one-batch lock, progress events
// and the swap's rollback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "core/deps/deps_fixture.hpp"
#include "core/deps/mirror_client.hpp"
#include "core/deps/mirror_fixture.hpp"
#include "core/deps/mirror_install.hpp"
#include "core/deps/mirror_status.hpp"
#include "core/deps/resolve.hpp"
#include "core/deps/status.hpp"
#include "core/distribution.hpp"
#include "core/language.hpp"
#include "core/runtime.hpp"
#include "core/task/store.hpp"
#include "core/task/task_fixtures.hpp"
#include "support/http_fixture.hpp"

namespace {

using core::deps::ToolName;
using base::Json;
using namespace mirror_test;
namespace asio = boost::asio;

template <typename T>
T run(asio::awaitable<T> aw) {
  // Starts the coroutine on the program's runtime and blocks the test thread until it has ended.
  // An exception thrown in it comes out of get().
  return core::runtime::spawn(std::move(aw), asio::use_future).get();
}

std::string msg(const char* key) { return core::translate_message(key); }

// A package of one tool: a script that answers its version probe.
struct Package {
  std::string tool;       // manifest key
  std::string file_name;  // on the mirror
  Json executables;       // tool -> path
  std::string zip;        // bytes
  std::string version;
};

// Used twice: the version probe runs the script and reads the echoed line, and tests compare the
// installed file with this same text to tell which version is on disk.
std::string version_script(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// Gives each test its own mirror and points the program's download origin at it. A test builds
// packages, calls publish, runs install, and then looks at the answer, the recorded events and the
// directory below deps_dir(). Calling publish again stands for a new release on the mirror.
class Mirror : public deps_test::ToolEnv {
 protected:
  void SetUp() override {
    // The base comes first, since it prepares the environment the rest builds on; TearDown goes
    // the other way round. The origin is set back there because it outlives the test, while the
    // server it names does not.
    ToolEnv::SetUp();
    ASSERT_TRUE(core::distribution::set_origin(server.origin()).ok());
    hub_queue = std::make_shared<core::task::HubQueue>();
    hub_queue->close();  // a hub that does not answer: nothing is held back
  }
  void TearDown() override {
    (void)core::distribution::set_origin(core::distribution::kDefaultOrigin);
    ToolEnv::TearDown();
  }

  Package make_package(const std::string& tool, const std::string& version, std::vector<ZipEntry> entries,
                       Json executables) {
    // Tool and version are in the name, so packages of several versions can be built within one
    // test.
    fs::path tmp = root / ("pkg-" + tool + "-" + version + ".zip");
    EXPECT_TRUE(make_zip(tmp, entries));
    // The bytes are kept in memory because publish derives digest and size from them. The name on
    // the mirror is, for example, "yt-dlp-1.0.zip".
    return {tool, tool + "-" + version + ".zip", std::move(executables), read_bytes(tmp), version};
  }
  Package script_package(const std::string& tool, const std::string& exe, const std::string& version) {
    // The archive's path and the manifest's path have to agree, and are therefore both built from
    // `exe`.
    return make_package(tool, version, {entry_file("bin/" + exe, version_script(version), kExe)},
                        Json{{tool, "bin/" + exe}});
  }
  Package ffmpeg_package(const std::string& version) {
    return make_package("ffmpeg", version,
                        {entry_file("bin/ffmpeg", version_script(version), kExe),
                         entry_file("bin/ffprobe", version_script(version), kExe)},
                        Json{{"ffmpeg", "bin/ffmpeg"}, {"ffprobe", "bin/ffprobe"}});
  }

  // Serves the packages and a manifest listing them (others filled in with
  // placeholders so that the manifest is valid). `sha_override` replaces the
  // digest of a tool in the manifest.
  void publish(const std::vector<Package>& packages, std::map<std::string, std::string> sha_override = {},
               Answer::Mode mode = Answer::Mode::Whole, std::map<std::string, std::uint64_t> size_override = {}) {
    // Starts with an entry for each required package, because a manifest lacking one is refused
    // whole. Their files are not served, so installing such an entry would meet a 404. aria2 is
    // optional and is present only when a test passes it.
    Json platform = Json::object();
    for (const char* t : {"deno", "mediainfo", "ffmpeg", "bbdown", "yt-dlp"}) {
      std::string tool = t;
      Json exes = tool == "ffmpeg" ? Json{{"ffmpeg", "bin/ffmpeg"}, {"ffprobe", "bin/ffprobe"}} : Json{{tool, "bin/x"}};
      platform[tool] = {{"version", "0"}, {"fileName", tool + "-missing.zip"}, {"sha256", std::string(64, 'a')},
                        {"executables", exes}, {"size", 1}};
    }
    for (const auto& p : packages) {
      std::string sha = sha256_hex(p.zip);
      // An override changes what the manifest claims and leaves the served bytes alone; that is
      // how a digest or size that does not fit the package is made.
      if (auto it = sha_override.find(p.tool); it != sha_override.end()) sha = it->second;
      std::uint64_t size = p.zip.size();
      if (auto it = size_override.find(p.tool); it != size_override.end()) size = it->second;
      // Takes the place of the entry filled in above.
      platform[p.tool] = {{"version", p.version}, {"fileName", p.file_name}, {"sha256", sha},
                          {"executables", p.executables}, {"size", size}};
      server.serve("/sd/kelvaro_dependencies/" + p.file_name, Answer{mode, 200, p.zip});
    }
    Json manifest = {{"schemaVersion", 1}, {"platforms", {{std::string(core::deps::kMirrorPlatform), platform}}}};
    // The manifest is sent whole whatever `mode` says, so a faulty transfer hits the packages
    // alone.
    server.serve("/sd/kelvaro_dependencies/version.json", Answer{Answer::Mode::Whole, 200, manifest.dump()});
  }

  base::Result<Json> install(std::vector<ToolName> tools, core::net::PackageLimits limits = {}) {
    // The hub is made from the closed queue, so these installations run as if no task held a tool.
    // A test that needs running tasks passes a hub of its own.
    return run(core::deps::dependency_install_mirror(app, core::task::TaskHub(hub_queue), std::move(tools), limits));
  }
  static std::vector<std::string> statuses(const Json& answer) {
    std::vector<std::string> out;
    // Gives "installed" for a row without a reason and "failed: <reason>" or "skipped: <reason>"
    // for one with it.
    for (const auto& r : answer) out.push_back(r["status"].get<std::string>() + (r.contains("reason") ? ": " + r["reason"].get<std::string>() : ""));
    return out;
  }
  std::optional<std::string> probe(ToolName tool, const fs::path& path) {
    return run(core::deps::tool_version(tool, path));
  }
  fs::path deps_dir() { return data_dir / "dependencies"; }
  // Every path and the bytes of every file below the package directory.
  std::map<std::string, std::string> snapshot_dir(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& rel : tree(dir)) {
      fs::path p = dir / rel;
      // Links are asked about first, because is_regular_file follows them; a link would otherwise
      // be recorded with the content of its target.
      out[rel] = fs::is_symlink(p) ? "-> " + fs::read_symlink(p).string()
                 : fs::is_regular_file(p) ? read_bytes(p)
                                          : "dir";
    }
    return out;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // Nothing installed yet means that no dependencies directory exists, which counts as no
    // leftovers.
    if (!fs::exists(deps_dir())) return out;
    for (const auto& e : fs::directory_iterator(deps_dir())) {
      auto name = e.path().filename().string();
      // An installation works in a folder with this prefix inside the dependencies directory and
      // has to remove it whether it succeeds or fails.
      if (name.rfind(".install-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::vector<deps_test::RecordingHost::Event> events_named(const std::string& name) {
    std::vector<deps_test::RecordingHost::Event> out;
    for (auto& e : host->events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Being a member, the server starts before SetUp reads its origin and ends after TearDown has
  // taken the origin back.
  MirrorServer server;
  std::shared_ptr<core::task::HubQueue> hub_queue;
};

TEST_F(Mirror, ClientSendsItsAgentAndTheProxySettingHoldsForEveryAddress) {
  publish({});
  auto packages = run(core::deps::fetch_mirror_packages(app));
  ASSERT_TRUE(packages.ok()) << packages.error();
  EXPECT_EQ(packages->size(), 5u) << "no aria2 package in this manifest";
  // The first head is enough: so far one fetch has been made.
  auto head = server.requests().at(0);
  EXPECT_NE(head.find("GET /sd/kelvaro_dependencies/version.json HTTP/1.1"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Kelvaro/" + app.version + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;

  // The proxy setting: the request goes through it even for an address
  // that the environment exempts.
  MirrorServer proxy;
  // The proxy answers with schema 2, which the real server does not send here. The "unsupported"
  // error expected below therefore proves that the answer came from the proxy.
  proxy.serve("/sd/kelvaro_dependencies/version.json", Answer{Answer::Mode::Whole, 200, R"({"schemaVersion":2})"});
  ASSERT_TRUE(core::settings::save_app_settings(app, {std::nullopt, proxy.origin(), {}}).ok());
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // NO_PROXY is set only around this call and removed before the checks, so that a failing
  // assertion cannot leave it behind for later tests.
  auto via_proxy = run(core::deps::fetch_mirror_packages(app));
  ::unsetenv("NO_PROXY");
  ASSERT_FALSE(via_proxy.ok());
  EXPECT_EQ(via_proxy.error(), msg("backend.deps.manifestSchemaUnsupported"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client talking to a proxy sends the absolute address in its request line. rfind with
  // position 0 tests only the beginning of the text.
  EXPECT_EQ(proxy.requests()[0].rfind("GET " + server.origin() + "/sd/kelvaro_dependencies/version.json", 0), 0u)
      << proxy.requests()[0];

  // A proxy text the library cannot use fails with its own, untranslated text.
  ASSERT_TRUE(core::settings::save_app_settings(app, {std::nullopt, std::string("http://[::1"), {}}).ok());
  // The address lacks its closing bracket, so the client fails while it is being set up.
  auto refused = run(core::deps::fetch_mirror_packages(app));
  ASSERT_FALSE(refused.ok());
  std::string failed_prefix = core::translate_message("backend.deps.manifestFailed", {{"error", ""}});
  EXPECT_NE(refused.error().rfind(failed_prefix, 0), 0u) << refused.error();
  EXPECT_FALSE(refused.error().empty());
  // The one request is the direct fetch at the start. Neither the proxied fetch nor the refused
  // one reached the server.
  EXPECT_EQ(server.requests().size(), 1u) << "nothing was sent";
}

TEST_F(Mirror, ProxySettingIsReadWithoutSurroundingWhiteSpace) {
  // The settings file may hold a proxy text that the settings page did not
  // trim (written by hand): blank counts as none, white space around it is
  // dropped as a URL parser drops it.
  core::settings::AppSettings s;
  s.proxy = "  http://127.0.0.1:9\t";
  ASSERT_TRUE(core::settings::persist_app_settings(app, s).ok());
  auto spaced = core::deps::mirror_client(app, std::chrono::seconds(20));
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  // Only the client is built here; no request goes out, so nothing has to listen on port 9.
  EXPECT_EQ(spaced->proxy, std::optional<std::string>("http://127.0.0.1:9"));
  EXPECT_EQ(spaced->time_limit, std::chrono::seconds(20));
  EXPECT_EQ(spaced->user_agent, "Kelvaro/" + app.version);

  s.proxy = " \t ";
  ASSERT_TRUE(core::settings::persist_app_settings(app, s).ok());
  auto blank = core::deps::mirror_client(app, std::chrono::seconds(20));
  ASSERT_TRUE(blank.ok()) << blank.error();
  // A blank setting has to become "no proxy", not a proxy with an empty address.
  EXPECT_FALSE(blank->proxy.has_value());
}

TEST_F(Mirror, ManifestFailuresAreNamed) {
  std::string failed_prefix = core::translate_message("backend.deps.manifestFailed", {{"error", ""}});
  struct Case {
    const char* name;
    Answer answer;
    std::string expect;  // whole text, or "failed:<fragment>"
  } cases[] = {
      {"not found", {Answer::Mode::Whole, 404, "nope"}, "failed:404"},
      {"server error", {Answer::Mode::Whole, 500, "oops"}, "failed:500"},
      {"cut short", {Answer::Mode::CutShort, 200, R"({"schemaVersion":1,"platforms":{}})"}, "failed:"},
      {"other platforms only", {Answer::Mode::Whole, 200, R"({"schemaVersion":1,"platforms":{"macos-arm64":{}}})"},
       msg("backend.deps.mirrorUnsupported")},
  };
  // Each round serves the same path anew, which replaces the answer of the round before.
  for (const auto& c : cases) {
    server.serve("/sd/kelvaro_dependencies/version.json", c.answer);
    auto r = run(core::deps::dependency_mirror_status(app));
    ASSERT_FALSE(r.ok()) << c.name;
    std::string expect = c.expect;
    if (expect.rfind("failed:", 0) == 0) {
      EXPECT_EQ(r.error().rfind(failed_prefix, 0), 0u) << c.name << ": " << r.error();
      // The 7 is the length of "failed:". The cut-short case has nothing behind it, so there the
      // prefix alone decides and the transfer library's wording stays open.
      EXPECT_NE(r.error().find(expect.substr(7)), std::string::npos) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), expect) << c.name;
    }
  }
}

TEST_F(Mirror, AManifestWithoutEndIsRefusedAtItsCap) {
  // Blanks are legal before a JSON value, so the reader has no syntax error to stop at and only
  // the size can end the transfer. The cap is 1048576 bytes, which is 16 of these 64 KiB pieces.
  kelvaro_test::HttpFixture endless;
  endless.add("/sd/kelvaro_dependencies/version.json",
              {.body = std::string(64 * 1024, ' '), .content_type = "application/json", .announce_length = false,
               .endless = true});
  // The origin now names this other server; TearDown sets it back.
  ASSERT_TRUE(core::distribution::set_origin(endless.url("")).ok());
  auto r = run(core::deps::dependency_mirror_status(app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(core::translate_message("backend.deps.manifestFailed",
                                                    {{"error", "the answer is larger than 1048576 bytes"}}),
                            0),
            0u)
      << r.error();
}

TEST_F(Mirror, StatusComparesEachInstalledRecordWithItsPackage) {
  auto yt = script_package("yt-dlp", "yt-dlp", "2024.1");
  auto deno = script_package("deno", "deno", "v1.46");
  auto bb = script_package("bbdown", "BBDown", "1.6");
  auto mi = script_package("mediainfo", "mediainfo", "24");
  auto ff = ffmpeg_package("7.1");
  std::string yt_upper = sha256_hex(yt.zip);
  // The manifest will carry the digest in capitals while the record below keeps it in lower case,
  // so the comparison has to ignore letter case.
  for (auto& ch : yt_upper) ch = static_cast<char>(std::toupper(ch));
  publish({yt, deno, bb, mi, ff}, {{"yt-dlp", yt_upper}});
  using core::deps::ManagedDependency;
  // Same version, digest in another letter case: up to date.
  install_managed("yt-dlp", ManagedDependency{"2024.1", yt.file_name, sha256_hex(yt.zip), {{ToolName::YtDlp, "y"}}}, {});
  // Same digest, version differing only in case: an update.
  install_managed("deno", ManagedDependency{"V1.46", deno.file_name, sha256_hex(deno.zip), {{ToolName::Deno, "d"}}}, {});
  // Another digest: an update.
  install_managed("ffmpeg", ManagedDependency{"7.1", ff.file_name, std::string(64, 'b'), {}}, {});
  // A record without its digest counts as none.
  deps_test::write_file(deps_dir() / "mediainfo" / "installation.json",
                        R"({"version":"24","fileName":"m.zip","executables":{}})");
  // Of the five packages, yt-dlp and ffmpeg and deno have a usable record, mediainfo has an
  // incomplete one and bbdown has none.
  auto r = run(core::deps::dependency_mirror_status(app));
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> got;
  for (const auto& s : *r) {
    // One line per row, for example `deno "V1.46" true`. dump() keeps null apart from a version in
    // quotes.
    got.push_back(s["tool"].get<std::string>() + " " + s["installedVersion"].dump() + " " +
                  s["updateAvailable"].dump());
  }
  // A tool without a usable record shows null and no update: an update needs something installed
  // to replace. Versions are compared with their letter case, digests without it.
  EXPECT_EQ(got, (std::vector<std::string>{"bbdown null false", "yt-dlp \"2024.1\" false", "ffmpeg \"7.1\" true",
                                           "mediainfo null false", "deno \"V1.46\" true"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : r->at(0).items()) keys.push_back(k);
  // The order is checked as well as the names, since the rows are read back in the order they were
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "fileName", "sha256", "executables", "size",
                                            "installedVersion", "updateAvailable"}));
  EXPECT_EQ(r->at(2)["executables"].dump(), R"({"ffmpeg":"bin/ffmpeg","ffprobe":"bin/ffprobe"})");
  // The row repeats the digest as the manifest has it, in capitals, although it was compared
  // without regard to case.
  EXPECT_EQ(r->at(1)["sha256"], yt_upper);
}

TEST_F(Mirror, InstallUpdateAndReinstallEachAnswerTheirVersion) {
  auto v1 = script_package("yt-dlp", "yt-dlp", "1.0");
  std::string upper = sha256_hex(v1.zip);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // With the digest in capitals, the first installation also shows that the check of the download
  // ignores letter case.
  publish({v1}, {{"yt-dlp", upper}});
  auto first = install({ToolName::YtDlp});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->dump(), R"([{"tool":"yt-dlp","status":"installed"}])");
  fs::path exe = deps_dir() / "yt-dlp" / "bin" / "yt-dlp";
  EXPECT_EQ(probe(ToolName::YtDlp, exe), "1.0");
  auto record = core::deps::installed_dependency(deps_dir() / "yt-dlp");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, sha256_hex(v1.zip)) << "the record keeps the digest in lower case";
  auto progress = events_named("dependency-download-progress");
  // At least two events: one with 0 bytes before the transfer and one with the full size at its
  // end. How many lie between depends on timing, so only the first and the last are compared.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().payload.dump(), Json({{"tool", "yt-dlp"}, {"received", 0}, {"total", v1.zip.size()}}).dump());
  EXPECT_EQ(progress.back().payload.dump(),
            Json({{"tool", "yt-dlp"}, {"received", v1.zip.size()}, {"total", v1.zip.size()}}).dump());
  ASSERT_EQ(events_named("dependency-install-finished").size(), 1u);
  EXPECT_EQ(events_named("dependency-install-finished")[0].payload, Json("yt-dlp"));

  auto v2 = script_package("yt-dlp", "yt-dlp", "2.0");
  publish({v2});
  auto status = run(core::deps::dependency_mirror_status(app));
  ASSERT_TRUE(status.ok());
  // Index 1 is yt-dlp, because the rows come in tool order with bbdown first.
  EXPECT_EQ(status->at(1)["updateAvailable"], true);
  ASSERT_TRUE(install({ToolName::YtDlp}).ok());
  EXPECT_EQ(probe(ToolName::YtDlp, exe), "2.0");
  // The installed version is the one on the mirror, yet the batch installs it again instead of
  // skipping it; this is how a damaged tool can be renewed.
  auto again = install({ToolName::YtDlp});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(statuses(*again), std::vector<std::string>{"installed"});
  EXPECT_EQ(probe(ToolName::YtDlp, exe), "2.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The directory holds just the package's files and the record, so neither the replaced version
  // nor the downloaded archive leaves anything there.
  EXPECT_EQ(tree(deps_dir() / "yt-dlp"), (std::vector<std::string>{"bin", "bin/yt-dlp", "installation.json"}));
}

TEST_F(Mirror, EveryFailureLeavesTheOldToolByteForByteAndNoTemporaryFolder) {
  auto v1 = script_package("bbdown", "BBDown", "1.0");
  publish({v1});
  ASSERT_EQ(statuses(*install({ToolName::Bbdown})), std::vector<std::string>{"installed"});
  // A file that BBDown itself writes beside its program. It is in no package, so an installation
  // that simply swapped directories would lose it.
  deps_test::write_file(deps_dir() / "bbdown" / "bin" / "BBDown.data", "login");
  const auto before = snapshot_dir(deps_dir() / "bbdown");

  auto v2 = script_package("bbdown", "BBDown", "2.0");
  // The executable is present and named correctly, so the entry that climbs out of the folder is
  // the only reason to refuse this archive.
  auto hostile = make_package("bbdown", "3.0", {entry_file("bin/BBDown", "x", kExe), entry_file("../escape", "evil")},
                              Json{{"bbdown", "bin/BBDown"}});
  // The archive unpacks without trouble, but the file the manifest promises is not in it.
  auto no_exe = make_package("bbdown", "4.0", {entry_file("bin/other", "x", kExe)}, Json{{"bbdown", "bin/BBDown"}});
  struct Case {
    const char* name;
    // Publishes the faulty mirror just before the case runs; since publish replaces answers, no
    // case sees the fault of another.
    std::function<void()> set_up;
    std::string reason;  // whole text, or a fragment when it starts with "~"
    bool final_progress;  // the digest matched
  } cases[] = {
      {"checksum mismatch", [&] { publish({v2}, {{"bbdown", std::string(64, 'c')}}); },
       msg("backend.deps.packageHashMismatch"), false},
      {"truncated download", [&] { publish({v2}, {}, Answer::Mode::CutShort); }, "~transfer closed", false},
      {"server error",
       [&] {
         publish({v2});
         server.serve("/sd/kelvaro_dependencies/" + v2.file_name, Answer{Answer::Mode::Whole, 500, "no"});
       },
       "~500", false},
      {"hostile archive", [&] { publish({hostile}); }, msg("backend.deps.unsafePackagePath"), true},
      {"executable missing", [&] { publish({no_exe}); }, "~No such file", true},
  };
  for (const auto& c : cases) {
    c.set_up();
    // The host keeps all events of the test, so those of this case are the ones from this index
    // on.
    std::size_t events_before = host->events().size();
    auto r = install({ToolName::Bbdown});
    // A tool that fails does not fail the batch: the call succeeds and the failure stands in the
    // tool's own row.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["status"], "failed") << c.name;
    std::string reason = (*r)[0].value("reason", "");
    if (c.reason.rfind("~", 0) == 0) {
      EXPECT_NE(reason.find(c.reason.substr(1)), std::string::npos) << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
    // Compares paths and contents, so the program, the record and the login file must all be as
    // before.
    EXPECT_EQ(snapshot_dir(deps_dir() / "bbdown"), before) << c.name;
    EXPECT_EQ(probe(ToolName::Bbdown, deps_dir() / "bbdown" / "bin" / "BBDown"), "1.0") << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(deps_dir() / "escape")) << c.name;
    auto events = host->events();
    std::vector<std::string> names;
    for (std::size_t i = events_before; i < events.size(); ++i) names.push_back(events[i].name);
    // The event tells listeners that the tool has changed, so a failed installation must not send
    // it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "dependency-install-finished"), 0) << c.name;
    if (c.final_progress) {
      ASSERT_FALSE(names.empty()) << c.name;
      // The closing event with received equal to total is sent once the digest has matched, which
      // is the case for the two archives that fail only afterwards.
      EXPECT_EQ(events.back().payload["received"], events.back().payload["total"]) << c.name;
    } else if (!names.empty()) {
      // With a wrong digest or a broken transfer the last event may only be the opening one with 0
      // bytes. A server error may come without any event, hence the test for an empty list.
      EXPECT_EQ(events.back().payload["received"], 0) << c.name << ": no final progress";
    }
  }
  // And the update then goes through, carrying the login over.
  publish({v2});
  // The same directory takes a good update after five failures, so none of them left a lock or a
  // half-changed state behind.
  ASSERT_EQ(statuses(*install({ToolName::Bbdown})), std::vector<std::string>{"installed"});
  EXPECT_EQ(read_bytes(deps_dir() / "bbdown" / "bin" / "BBDown.data"), "login");
  EXPECT_EQ(read_bytes(deps_dir() / "bbdown" / "bin" / "BBDown"), version_script("2.0"));
}

TEST_F(Mirror, ToolsFindTheirPackageByExecutable) {
  publish({ffmpeg_package("7.1")});
  // A tool is looked up among the executables of the packages, not by package name, so Ffprobe
  // leads to the ffmpeg package. Rows come back in the order asked for, and the three tools
  // without a package fail on their own without stopping the others.
  auto r = install({ToolName::Ffprobe, ToolName::Ffmpeg, ToolName::Musicdl, ToolName::Python, ToolName::Aria2});
  ASSERT_TRUE(r.ok()) << r.error();
  auto missing = [](const char* label) {
    return "failed: " + core::translate_message("backend.deps.manifestPackageMissing", {{"tool", label}});
  };
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"installed", "installed", missing("musicdl"), missing("Python 3"),
                                                    missing("Aria2")}));
  EXPECT_EQ(probe(ToolName::Ffprobe, deps_dir() / "ffmpeg" / "bin" / "ffprobe"), "7.1");
  std::set<std::string> tools;
  for (const auto& e : events_named("dependency-download-progress")) tools.insert(e.payload["tool"].get<std::string>());
  // Events carry the tool that was asked for. Both names appear although the two tools share one
  // package, so listeners can match events with their request.
  EXPECT_EQ(tools, (std::set<std::string>{"ffprobe", "ffmpeg"}));
  EXPECT_EQ(events_named("dependency-install-finished").at(0).payload, Json("ffprobe"));

  // An empty request is a success with no rows, not an error.
  auto empty = install({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(), "[]");
}

TEST_F(Mirror, ASecondBatchFailsAtOnceWhileTheFirstFetchesTheManifest) {
  publish({script_package("deno", "deno", "1")});
  // The same manifest, held back until released.
  auto bytes = run(core::deps::fetch_manifest_bytes(*core::deps::mirror_client(app, std::chrono::seconds(5))));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // Only the timing changes: the manifest is the one just read, so the first batch can finish
  // normally once it is released.
  server.serve("/sd/kelvaro_dependencies/version.json", Answer{Answer::Mode::Held, 200, *bytes});
  // The fetch above has already been logged, so the wait has to count from here.
  auto requests_before = server.requests().size();
  auto first = core::runtime::spawn(
      core::deps::dependency_install_mirror(app, core::task::TaskHub(hub_queue), {ToolName::Deno}), asio::use_future);
  // Once the request has arrived, the first batch is known to be under way and still waiting for
  // its manifest. Without this wait the second batch could start first.
  ASSERT_TRUE(server.wait_requests(requests_before + 1));
  // Has to return while the manifest is still held. A second batch that waited for its turn would
  // hang here, because release() comes only afterwards.
  auto second = install({ToolName::Deno});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), msg("backend.deps.mirrorInstalling"));
  server.release();
  // The refused batch must not have disturbed the first one, which now runs to its end.
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(statuses(*done), std::vector<std::string>{"installed"});
  // The permit is back.
  EXPECT_TRUE(install({}).ok());
}

TEST(MirrorInUse, ActiveTasksHoldBackThePackagesTheirFeaturesUse) {
  using core::task::Feature;
  using core::task::TaskStatus;
  // Feature and status are all that is set; the rest of the envelope keeps its defaults.
  auto task = [](Feature f, TaskStatus s) {
    core::task::TaskEnvelope e;
    e.feature = f;
    e.status = s;
    return e;
  };
  struct Case {
    std::vector<core::task::TaskEnvelope> tasks;
    // The exact set: the loop below asks about every tool, so a tool not listed here must be free.
    // Each feature in the table holds Ffmpeg and Ffprobe, and a queued or canceling task counts
    // like a running one, while the four finished states hold nothing.
    std::set<ToolName> held;
  } cases[] = {
      {{}, {}},
      {{task(Feature("network"), TaskStatus::Running)},
       {ToolName::YtDlp, ToolName::Deno, ToolName::Ffmpeg, ToolName::Ffprobe}},
      {{task(Feature("bilibili"), TaskStatus::Queued)}, {ToolName::Bbdown, ToolName::Ffmpeg, ToolName::Ffprobe}},
      {{task(Feature("aria2"), TaskStatus::Canceling)}, {ToolName::Aria2, ToolName::Ffmpeg, ToolName::Ffprobe}},
      {{task(Feature("media"), TaskStatus::Running)}, {ToolName::Ffmpeg, ToolName::Ffprobe}},
      {{task(Feature("music"), TaskStatus::Running)}, {ToolName::Ffmpeg, ToolName::Ffprobe}},
      {{task(Feature("network"), TaskStatus::Success), task(Feature("bilibili"), TaskStatus::Failed),
        task(Feature("aria2"), TaskStatus::Canceled), task(Feature("media"), TaskStatus::Interrupted)},
       {}},
  };
  for (const auto& c : cases) {
    for (ToolName tool : core::deps::kAllTools) {
      EXPECT_EQ(core::deps::mirror_in_use(c.tasks, tool), c.held.count(tool) == 1)
          << core::deps::tool_name_text(tool) << " with " << c.tasks.size() << " tasks";
    }
  }
}

TEST_F(Mirror, ARunningWebVideoTaskSkipsItsInstalledToolsOnly) {
  auto yt = script_package("yt-dlp", "yt-dlp", "1");
  auto deno = script_package("deno", "deno", "1");
  auto bb = script_package("bbdown", "BBDown", "1");
  auto ff = ffmpeg_package("1");
  publish({yt, deno, bb, ff});
  // Installed before any task exists, because the check concerns only tools that are already on
  // disk.
  ASSERT_EQ(statuses(*install({ToolName::YtDlp, ToolName::Deno, ToolName::Bbdown})),
            (std::vector<std::string>{"installed", "installed", "installed"}));

  fs::path db = root / "tasks.db";
  auto store = core::task::TaskStore::open(db);
  ASSERT_TRUE(store.ok()) << store.error();
  auto sink = std::make_shared<task_test::RecordingSink>();
  // A hub that is really running, unlike the closed queue the other tests use, so the installation
  // gets a true list of tasks.
  auto hub = core::task::TaskHub::create(std::move(store).value(), sink, 3, 2, root / "logs", app);
  // Sleeps longer than the test needs and is canceled below; the feature "network" is what ties it
  // to yt-dlp, Deno and FFmpeg.
  auto spec = task_test::spec("/bin/sleep", {"60"});
  spec.feature = core::task::Feature("network");
  auto id = hub.submit(std::move(spec));
  // The task has to be active before the batch asks for the tasks, or nothing would be held back.
  ASSERT_TRUE(sink->wait_status(id, core::task::TaskStatus::Running));

  auto r = run(core::deps::dependency_install_mirror(app, hub,
                                                     {ToolName::YtDlp, ToolName::Deno, ToolName::Bbdown, ToolName::Ffmpeg}));
  // Canceled before the checks, so that a failing assertion does not leave the task running for a
  // minute.
  hub.cancel(id);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string in_use = "skipped: " + msg("backend.deps.mirrorInUse");
  // BBDown goes through because a network task does not use it.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{in_use, in_use, "installed", "installed"}))
      << "FFmpeg was never installed, so it is not checked";
  // The hub is closed only after the canceled task has ended.
  ASSERT_TRUE(sink->wait_status(id, core::task::TaskStatus::Canceled));
  hub.close();
}

TEST_F(Mirror, ProgressIsThrottledAndFallsBackToTheManifestSize) {
  std::string body(300000, 'p');
  // Without an announced length the download has to fall back on the size given by the caller,
  // 400000 here, chosen to differ from the real 300000 so that the two cannot be confused.
  server.serve("/pkg.zip", Answer{Answer::Mode::NoLength, 200, body});
  auto client = *core::deps::mirror_client(app, std::chrono::seconds(30));
  auto download = [&](std::chrono::milliseconds interval, const std::string& sha) {
    // Shared ownership, because the callback holds its own copy of the pointer and is moved into
    // the coroutine.
    auto events = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    auto s = run(core::deps::download_mirror_package(
        client, server.origin() + "/pkg.zip", root / "download.zip", sha, 400000,
        [events](std::uint64_t r, std::uint64_t t) { events->emplace_back(r, t); }, interval));
    return std::make_pair(s, *events);
  };
  auto [slow, few] = download(std::chrono::hours(1), sha256_hex(body));
  ASSERT_TRUE(slow.ok()) << slow.error();
  // An hour never passes during the test, so only the two events exempt from the interval remain:
  // the start and the end. The end reports the 300000 bytes that came, not the total.
  EXPECT_EQ(few, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 400000}, {body.size(), 400000}}));
  EXPECT_EQ(read_bytes(root / "download.zip"), body);

  auto [fast, many] = download(std::chrono::milliseconds(0), sha256_hex(body));
  ASSERT_TRUE(fast.ok());
  ASSERT_GT(many.size(), 3u) << "one per chunk when every chunk crosses the interval";
  // The count may stand still between two events but must not go back.
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_GE(many[i].first, many[i - 1].first);

  // A digest that cannot match leaves only the opening event, which shows that the closing one
  // waits for the digest check.
  auto [bad, none_after] = download(std::chrono::hours(1), std::string(64, 'A'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), msg("backend.deps.packageHashMismatch"));
  EXPECT_EQ(none_after, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 400000}}));
}

// The manifest's size bounds nothing: a package whose digest matches
// installs whatever size the manifest gave it, 0 included (the size is only
// the total shown when the server announces no length). What bounds a
// download is the cap of every package: a body without end under a
// manifest of 1 TiB stops there, and a server that sends a byte a second
// holds the batch no longer than the speed floor's window; neither leaves
// anything on disk, and the next batch runs. The cap is the test's own
// 1 MiB, so that no test fills 512 MiB.
TEST_F(Mirror, TheDigestDecidesWhateverTheManifestSizeAndEveryDownloadStopsAtItsCap) {
  auto pkg = script_package("yt-dlp", "yt-dlp", "1.0");
  const std::string path = "/sd/kelvaro_dependencies/" + pkg.file_name;
  const std::uint64_t body = pkg.zip.size();
  const std::uint64_t cap = 1u << 20;
  // At least 1024 bytes a second, measured over one second. The Drip answer sends a single byte in
  // that time and falls below it.
  const core::net::LowSpeed floor{1024, std::chrono::seconds(1)};
  struct Case {
    const char* what;
    Answer::Mode mode;
    std::uint64_t size;  // in the manifest
    std::uint64_t cap;
    std::string reason;  // a part of it; empty: installed
    // An announced length wins, then the manifest's size, and 0 is shown when neither is known.
    // With size 0 an announced length gives the body's size; with no length and a size of body +
    // 1000 the total is body + 1000.
    std::uint64_t total = 0;  // of the progress events, when installed
  };
  const Case cases[] = {
      {"size 0", Answer::Mode::Whole, 0, cap, "", body},
      {"size 0, no length announced", Answer::Mode::NoLength, 0, cap, "", 0},
      {"a size smaller than the package", Answer::Mode::Whole, body - 1, cap, "", body},
      {"a size larger than the package, no length announced", Answer::Mode::NoLength, body + 1000, cap, "",
       body + 1000},
      {"a body without end under a size of 1 TiB", Answer::Mode::Endless, std::uint64_t{1} << 40, cap,
       core::net::too_large_text(cap)},
      {"an announced length over the cap", Answer::Mode::Whole, body, body - 1, core::net::too_large_text(body - 1)},
      {"a byte a second", Answer::Mode::Drip, body, cap, "too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without an installed tool, so a failed one must leave no directory at all.
    fs::remove_all(deps_dir() / "yt-dlp");
    publish({pkg}, {}, c.mode, {{"yt-dlp", c.size}});
    // The counter runs over the whole test, so the bytes of one case are a difference.
    const std::uint64_t sent_before = server.sent(path);
    const std::size_t events_before = host->events().size();
    auto r = install({ToolName::YtDlp}, core::net::PackageLimits{c.cap, floor});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // The bound is 32 MiB and not the 1 MiB cap, because the socket buffers take in more than the
    // client reads before it hangs up.
    EXPECT_LT(server.sent(path) - sent_before, MirrorServer::kEndlessCeiling / 2) << "the client never hung up";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (c.reason.empty()) {
      EXPECT_EQ(statuses(*r), std::vector<std::string>{"installed"});
      EXPECT_EQ(probe(ToolName::YtDlp, deps_dir() / "yt-dlp" / "bin" / "yt-dlp"), "1.0");
      const auto events = host->events();
      std::vector<std::string> progress;
      for (std::size_t i = events_before; i < events.size(); ++i)
        if (events[i].name == "dependency-download-progress") progress.push_back(events[i].payload.dump());
      const std::string first = Json({{"tool", "yt-dlp"}, {"received", 0}, {"total", c.total}}).dump();
      const std::string last = Json({{"tool", "yt-dlp"}, {"received", body}, {"total", c.total}}).dump();
      EXPECT_EQ(progress.empty() ? "" : progress.front(), first);
      EXPECT_EQ(progress.empty() ? "" : progress.back(), last);
    } else {
      EXPECT_EQ((*r)[0]["status"], "failed");
      // One table serves wordings from two sources, so the reason only has to occur within the
      // text.
      EXPECT_NE((*r)[0].value("reason", "").find(c.reason), std::string::npos) << r->dump();
      EXPECT_FALSE(fs::exists(deps_dir() / "yt-dlp"));
    }
  }
  // The same body, straight: no more than the cap reaches the disk.
  auto client = *core::deps::mirror_client(app, std::chrono::seconds(30));
  // The limit is set on the client here, since this call goes past the batch that would otherwise
  // pass it on.
  client.max_download = cap;
  server.serve("/endless.zip", Answer{Answer::Mode::Endless, 200, pkg.zip});
  // Called directly because a batch removes its temporary folder; here the partial file stays and
  // can be measured.
  auto s = run(core::deps::download_mirror_package(client, server.origin() + "/endless.zip", root / "endless.zip",
                                                   sha256_hex(pkg.zip), std::uint64_t{1} << 40,
                                                   [](std::uint64_t, std::uint64_t) {}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), core::net::too_large_text(cap));
  // Less than the cap is fine, since the last piece may be refused whole.
  EXPECT_LE(fs::file_size(root / "endless.zip"), cap);
  // Nothing holds the permit.
  publish({pkg});
  EXPECT_EQ(statuses(*install({ToolName::YtDlp})), std::vector<std::string>{"installed"});
}

TEST_F(Mirror, AFailedSwapPutsTheOldInstallationBack) {
  auto make_dir = [&](const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / "bin");
    deps_test::write_file(dir / "bin" / "tool", version);
  };
  fs::path target = deps_dir() / "deno";
  // The name carries the prefix that the cleanup at the end of this test looks for.
  fs::path temp = deps_dir() / ".install-test";
  int calls = 0;
  // Numbers of the operations that fail, counted from 1. Renames and exchanges share one counter,
  // which each part of the test sets back to zero.
  std::vector<int> failing;
  bool exchange_missing = false;
  auto failure = [&]() -> std::error_code {
    ++calls;
    if (std::find(failing.begin(), failing.end(), calls) != failing.end())
      return std::make_error_code(std::errc::permission_denied);
    return {};
  };
  core::deps::FileOps ops{[&](const fs::path& from, const fs::path& to) {
                            if (auto e = failure()) return e;
                            return core::deps::real_file_ops().rename(from, to);
                          },
                          [&](const fs::path& a, const fs::path& b) {
                            // Returns before the counter moves, so in the two-rename parts the
                            // numbers count renames only: 1 sets the old tool aside, 2 moves the
                            // new one in, 3 puts the old one back.
                            if (exchange_missing) return std::make_error_code(std::errc::invalid_argument);
                            if (auto e = failure()) return e;
                            return core::deps::real_file_ops().exchange(a, b);
                          }};

  // First installation: one rename, no backup.
  make_dir(temp / "payload", "new");
  // With no old installation there is nothing to exchange with, so a single rename does it.
  ASSERT_TRUE(core::deps::replace_mirror_installation(temp / "payload", target, temp / "previous", ops).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(temp / "previous"));

  // An update is one exchange; when it fails, nothing has moved.
  calls = 0;
  failing = {1};
  make_dir(temp / "payload", "newer");
  auto s = core::deps::replace_mirror_installation(temp / "payload", target, temp / "previous", ops);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(std::make_error_code(std::errc::permission_denied).message()), std::string::npos);
  // A refused permission is final. Only an exchange that the file system does not offer leads on
  // to the two renames.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_bytes(target / "bin" / "tool"), "new");
  EXPECT_EQ(read_bytes(temp / "payload" / "bin" / "tool"), "newer");
  EXPECT_FALSE(fs::exists(temp / "previous"));

  // Where the file system cannot exchange: two renames. The second fails,
  // the restore works: the rename's own text.
  exchange_missing = true;
  calls = 0;
  // Rename 1 moves the old tool to "previous", rename 2 fails, and rename 3 brings the old tool
  // back. The payload is still there from the attempt before, since a failed swap leaves it in
  // place.
  failing = {2};
  s = core::deps::replace_mirror_installation(temp / "payload", target, temp / "previous", ops);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(std::make_error_code(std::errc::permission_denied).message()), std::string::npos);
  EXPECT_EQ(read_bytes(target / "bin" / "tool"), "new");
  EXPECT_FALSE(fs::exists(temp / "previous"));

  // Both fail: the message names the backup, which keeps the old files.
  calls = 0;
  // Now the way back fails as well, so the old files stay in "previous" and the target is gone.
  failing = {2, 3};
  s = core::deps::replace_mirror_installation(temp / "payload", target, temp / "previous", ops);
  ASSERT_FALSE(s.ok());
  // The placeholders are filled with error texts, so only the first 20 bytes of the message, which
  // lie before them, can be compared.
  EXPECT_EQ(s.error().rfind(core::translate_message("backend.deps.restoreFailed",
                                                    {{"error", ""}, {"restore", ""}, {"path", ""}})
                                .substr(0, 20),
                            0),
            0u)
      << s.error();
  EXPECT_NE(s.error().find((temp / "previous").string()), std::string::npos) << s.error();
  EXPECT_EQ(read_bytes(temp / "previous" / "bin" / "tool"), "new");
  EXPECT_FALSE(fs::exists(target));
  // The next start puts it back and removes the temporary folder.
  core::deps::finish_interrupted_installs(deps_dir());
  // The payload with "newer" is still in the temporary folder too, but the backup wins: an
  // installation that did not finish goes back to the old version.
  EXPECT_EQ(read_bytes(target / "bin" / "tool"), "new");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Mirror, AFailedSwapLeavesTheOldToolInPlaceAndNoTemporaryFolder) {
  publish({script_package("deno", "deno", "1")});
  // Deno has to be installed first, so that the next installation is an update and uses the
  // exchange.
  ASSERT_EQ(statuses(*install({ToolName::Deno})), std::vector<std::string>{"installed"});
  auto packages = run(core::deps::fetch_mirror_packages(app));
  ASSERT_TRUE(packages.ok());
  // Renames are real and only the exchange fails. The error is an I/O error and not "invalid
  // argument", so the two-rename way is not tried.
  core::deps::FileOps ops{core::deps::real_file_ops().rename,
                          [&](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::io_error); }};
  auto client = *core::deps::mirror_client(app, std::chrono::seconds(30));
  // Installs one package directly, because the call for a whole batch offers no place to pass file
  // operations. Its failure comes back as an error and not as a row.
  auto s = run(core::deps::install_mirror_package(app, core::task::TaskHub(hub_queue), client, ToolName::Deno,
                                                  packages->at(ToolName::Deno), ops));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(std::make_error_code(std::errc::io_error).message()), std::string::npos) << s.error();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read_bytes(deps_dir() / "deno" / "bin" / "deno"), version_script("1"));
}

TEST_F(Mirror, AKillAtAnyPointOfTheSwapLeavesAWholeToolAfterTheNextStart) {
  auto make_dir = [&](const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / "bin");
    deps_test::write_file(dir / "bin" / "tool", version);
    // Program and record carry the same marker, so a mixture of old and new files would show in
    // the checks below.
    deps_test::write_file(dir / "installation.json", "{\"v\":\"" + version + "\"}");
  };
  struct Case {
    const char* what;
    bool exchange;  // the file system can exchange
    // A number beyond the last operation never matches, and the kill at the end of the child then
    // applies. With an exchange there is one operation, so 2 means "after it"; with two renames, 3
    // does.
    int kill_before_op;  // 1-based; the swap's file operations
    const char* expected;
  };
  const Case cases[] = {
      {"before the exchange", true, 1, "old"},
      {"after the exchange", true, 2, "new"},
      {"before the first of two renames", false, 1, "old"},
      {"between the two renames", false, 2, "old"},
      {"after the second rename", false, 3, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(deps_dir());
    fs::path target = deps_dir() / "deno";
    fs::path temp = deps_dir() / ".install-kill";
    make_dir(target, "old");
    make_dir(temp / "payload", "new");
    // The swap runs in a child so that it can be killed for real: SIGKILL runs no destructors and
    // no cleanup, and the parent finds the disk as a crash would leave it.
    pid_t child = fork();
    if (child == 0) {
      int ops_done = 0;
      auto step = [&] {
        // Kills before the operation runs, so the number names the first operation that does not
        // happen.
        if (++ops_done == c.kill_before_op) ::raise(SIGKILL);
      };
      core::deps::FileOps ops{[&](const fs::path& from, const fs::path& to) {
                                step();
                                return core::deps::real_file_ops().rename(from, to);
                              },
                              [&](const fs::path& a, const fs::path& b) {
                                // Not counted as a step: the refusal changes nothing on disk, and
                                // the numbers have to mean renames here.
                                if (!c.exchange) return std::make_error_code(std::errc::invalid_argument);
                                step();
                                return core::deps::real_file_ops().exchange(a, b);
                              }};
      (void)core::deps::replace_mirror_installation(temp / "payload", target, temp / "previous", ops);
      ::raise(SIGKILL);  // the end: as if the process died before its cleanup
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Confirms that the child died by the signal; a normal exit would mean that the interrupted
    // state was never made.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Plays the part of the next program start. Between the two renames the target is gone and the
    // old tool lies in "previous", so it is put back. After the exchange the target is already
    // new, and the temporary folder only holds the old files to be removed.
    core::deps::finish_interrupted_installs(deps_dir());
    EXPECT_EQ(read_bytes(target / "bin" / "tool"), c.expected);
    // The record must belong to the same version as the program.
    EXPECT_EQ(read_bytes(target / "installation.json"), std::string("{\"v\":\"") + c.expected + "\"}");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST(MirrorAddress, PackagesLieBesideTheManifestAsOnePathSegment) {
  // The origin ends in a slash, which must not appear twice in the addresses built from it.
  ASSERT_TRUE(core::distribution::set_origin("https://mirror.example:8443/").ok());
  EXPECT_EQ(core::deps::mirror_manifest_url(), "https://mirror.example:8443/sd/kelvaro_dependencies/version.json");
  // The blank becomes %20 and the # becomes %23. Left as it is, the # would start a fragment and
  // the server would be asked for "ffmpeg 7.1" only.
  EXPECT_EQ(*core::deps::mirror_download_url("ffmpeg 7.1#x.zip"),
            "https://mirror.example:8443/sd/kelvaro_dependencies/ffmpeg%207.1%23x.zip");
  // The file name rule is applied before an address is built, so a name cannot lead out of the
  // directory.
  EXPECT_EQ(core::deps::mirror_download_url("../x.zip").error(), msg("backend.deps.invalidPackageFile"));
  (void)core::distribution::set_origin(core::distribution::kDefaultOrigin);
  // Only the beginning is compared, so the test does not fix what follows "linux-".
  EXPECT_EQ(core::deps::kMirrorPlatform.substr(0, 6), "linux-");
}

}  // namespace

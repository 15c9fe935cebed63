// Credentials through every place a task shows or keeps them, through the
// real headless host: the preview, the task database, the "changed" events,
// the snapshot, the log file and the diagnostics export. One row per shape
// of credential; each row's secret must appear in none of those places,
// while the preview's argv keeps the list as the tool receives it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/env.hpp"

namespace {

using kelvaro_test::data_dir;
using kelvaro_test::Headless;
using kelvaro_test::status_of;
namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

struct Shape {
  std::string name;
  Json intent;
  std::string secret;
  bool in_argv;  // the secret is an argument (not only in the tool's output)
};

Json manual(std::vector<std::string> argv) { return {{"type", "manual"}, {"data", {{"argv", argv}}}}; }
Json form(const std::string& url) { return {{"type", "form"}, {"data", {{"url", url}, {"mode", "video"}}}}; }

using kelvaro_test::read_file;

std::string row_text(const fs::path& db, const std::string& id) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(h, "SELECT title, argv_redacted, intent FROM tasks WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW)
    for (int i = 0; i < 3; ++i) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "\n";
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// The snapshot once every task of ids has succeeded (or the last one asked
// for, when they do not).
Json snapshot_when_done(Headless& h, int& rid, const std::vector<std::string>& ids) {
  Json snap;
  for (int i = 0; i < 200; ++i) {
    snap = h.call(rid++, "tasks_snapshot");
    bool done = true;
    for (const auto& id : ids) done = done && status_of(snap, id) == "success";
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  return snap;
}

TEST(Credentials, NoShapeOfCredentialIsShownOrKeptInClear) {
  const std::string url = "https://example.invalid/v";
  std::vector<Shape> shapes = {
      {"user and password in a link", manual({"https://alice:pw-userinfo@example.invalid/v"}), "pw-userinfo", true},
      {"the same in a form", form("https://bob:pw-form@example.invalid/v"), "pw-form", true},
      {"token query value", manual({url + "?token=pw-token&x=1"}), "pw-token", true},
      {"access_token query value", form(url + "?access_token=pw-access"), "pw-access", true},
      {"sig query value", manual({"https://cdn.example.invalid/a.mp4?sig=pw-sig&e=1"}), "pw-sig", true},
      {"Signature query value", manual({url + "?Signature=pw-signature"}), "pw-signature", true},
      {"socks proxy userinfo", manual({"--proxy", "socks5://carol:pw-proxy@127.0.0.1:1080", url}), "pw-proxy", true},
      {"-p value", manual({"-u", "dave", "-p", "pw-short", url}), "pw-short", true},
      {"--password=value", manual({"--password=pw-long", url}), "pw-long", true},
      {"--video-password value", manual({"--video-password", "pw-video", url}), "pw-video", true},
      {"--ap-password=value", manual({"--ap-password=pw-ap", url}), "pw-ap", true},
      {"--client-certificate-password value",
       manual({"--client-certificate-password", "pw-cert", url}), "pw-cert", true},
      {"-2 value", manual({"-2", "pw-2fa", url}), "pw-2fa", true},
      {"--twofactor=value", manual({"--twofactor=pw-twofactor", url}), "pw-twofactor", true},
      {"Cookie header", manual({"--add-header", "Cookie: sid=pw-cookie", url}), "pw-cookie", true},
      {"Authorization header", manual({"--add-header=Authorization: Bearer pw-bearer", url}), "pw-bearer", true},
      {"a cookies.txt line in the output", manual({"--print-cookie", url}), "pw-cookiefile", false},
  };
  // Query parameters that sign a link or carry a session, each in a link of
  // the argument list (and so of the tool's output, which echoes links) or
  // of a form, spelled as sites spell them.
  const char* query_keys[] = {
      "access_key", "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token", "X-Goog-Signature",
      "X-Goog-Credential", "id_token", "client_secret", "auth", "auth_key", "auth_token", "jwt", "session",
      "SessionId", "session_id", "sid", "ticket", "pwd", "Policy", "Key-Pair-Id", "OTP", "private_token",
      "key", "code", "Hash",
  };
  int n = 0;
  for (std::string key : query_keys) {
    const std::string secret = "pw-q" + std::to_string(n) + "-value";
    const std::string link = "https://cdn.example.invalid/v.mp4?e=1&" + key + "=" + secret + "&x=2";
    shapes.push_back({key.c_str(), n++ % 2 ? form(link) : manual({link}), secret, true});
  }

  auto home = kelvaro_test::fresh_dir("home");
  auto tool = kelvaro_test::fresh_dir("tool");
  // A yt-dlp stand-in that ends at once; it prints each link it was given
  // and, asked for it, a line of a cookies.txt file.
  std::ofstream(tool / "yt-dlp") << "#!/bin/sh\n"
                                 << "case \"$1\" in --version) echo 2023.03.04; exit 0 ;; esac\n"
                                 << "for a in \"$@\"; do case \"$a\" in *://*) echo \"[info] GET $a\" ;; esac; done\n"
                                 << "if [ \"$1\" = --print-cookie ]; then printf "
                                    "'.example.invalid\\tTRUE\\t/\\tFALSE\\t1767225600\\tsid\\tpw-cookiefile\\n'; fi\n"
                                 << "exit 0\n";
  fs::permissions(tool / "yt-dlp", fs::perms(0755));
  Headless h(home, Headless::Options{{"PIPX_BIN_DIR=" + tool.string()}, {}, {}});

  std::vector<std::string> ids;
  int rid = 1;
  for (const auto& s : shapes) {
    Json preview = h.call(rid++, "network_preview", Json{{"intent", s.intent}});
    ASSERT_TRUE(preview.contains("ok")) << s.name << ": " << base::dump_json(preview);
    const Json& p = preview["ok"];
    EXPECT_EQ(std::string(p["display"]).find(s.secret), std::string::npos) << s.name << ": " << p["display"];
    EXPECT_EQ(base::dump_json(p["argvRedacted"]).find(s.secret), std::string::npos) << s.name;
    if (s.in_argv) {
      EXPECT_NE(base::dump_json(p["argv"]).find(s.secret), std::string::npos) << s.name;
    }
    Json submitted = h.call(rid++, "network_submit", Json{{"intent", s.intent}});
    ASSERT_TRUE(submitted.contains("ok")) << s.name << ": " << base::dump_json(submitted);
    ids.push_back(submitted["ok"]["taskId"]);
  }
  Json snap = snapshot_when_done(h, rid, ids);
  auto db = data_dir(home) / "tasks.db";
  auto diag_dir = kelvaro_test::fresh_dir("diag");
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& s = shapes[i];
    const auto& id = ids[i];
    ASSERT_EQ(status_of(snap, id), "success") << s.name;
    std::string events;
    for (const auto& e : h.events) {
      const Json& d = e["payload"]["data"];
      if ((d.contains("id") && d["id"] == id) || (d.contains("taskId") && d["taskId"] == id))
        events += base::dump_json(e) + "\n";
    }
    std::string snapshot;
    for (const auto& t : snap["ok"])
      if (t["id"] == id) snapshot = base::dump_json(t);
    auto log = data_dir(home) / "logs" / (id + ".log");
    std::string log_text = read_file(log);
    auto diag = diag_dir / (id + ".txt");
    Json d = h.call(rid++, "task_export_diagnostics", Json{{"taskId", id}, {"targetPath", diag.string()}});
    ASSERT_TRUE(d.contains("ok")) << s.name << ": " << base::dump_json(d);

    ASSERT_FALSE(events.empty()) << s.name;
    ASSERT_NE(log_text.find("$ yt-dlp"), std::string::npos) << s.name;
    if (s.secret.rfind("pw-q", 0) == 0) {
      ASSERT_NE(log_text.find("[info] GET https://cdn.example.invalid/v.mp4?e=1&"), std::string::npos)
          << s.name << ": the tool's output line is in the log";
    }
    EXPECT_EQ(row_text(db, id).find(s.secret), std::string::npos) << s.name << " in the store";
    EXPECT_EQ(events.find(s.secret), std::string::npos) << s.name << " in the events";
    EXPECT_EQ(snapshot.find(s.secret), std::string::npos) << s.name << " in the snapshot";
    EXPECT_EQ(log_text.find(s.secret), std::string::npos) << s.name << " in the log";
    EXPECT_EQ(read_file(diag).find(s.secret), std::string::npos) << s.name << " in the diagnostics";
    if (s.in_argv) {
      EXPECT_NE(snapshot.find("***"), std::string::npos) << s.name << ": masked, not dropped";
    }
  }
}

// A tool that prints back what the host gave it, in forms no key or URL rule
// knows (its argument list as a Python list, a proxy without its scheme):
// each value the host passed as a secret is masked in the task's log, its
// events, its snapshot and its diagnostics.
TEST(Credentials, ValuesTheHostPassedAreMaskedWhereverTheToolEchoesThem) {
  const std::string url = "https://example.invalid/v";
  struct Row {
    std::vector<std::string> argv;
    std::string secret;
  };
  const std::vector<Row> rows = {
      {{"--password", "echo-pass-0001", url}, "echo-pass-0001"},
      {{"--video-password=echo-pass-0002", url}, "echo-pass-0002"},
      {{"-u", "dave", "-p", "echo-pass-0003", url}, "echo-pass-0003"},
      {{"-2", "echo-otp-0004", url}, "echo-otp-0004"},
      {{"--add-header", "Authorization: Bearer echo-bearer-0005", url}, "echo-bearer-0005"},
      {{"--proxy", "socks5://carol:echo-proxy-0006@127.0.0.1:1080", url}, "echo-proxy-0006"},
      {{"https://cdn.example.invalid/a.mp4?X-Amz-Signature=echo-sig-0007"}, "echo-sig-0007"},
      {{url}, "echo-setting-0008"},  // the proxy of the settings
  };

  auto home = kelvaro_test::fresh_dir("home");
  auto tool = kelvaro_test::fresh_dir("tool");
  // The stand-in prints its arguments the way yt-dlp's verbose output does,
  // the proxy it was handed without its scheme, and each argument's value
  // after a "=" alone.
  std::ofstream(tool / "yt-dlp")
      << "#!/bin/sh\n"
      << "case \"$1\" in --version) echo 2023.03.04; exit 0 ;; esac\n"
      << "list=''; for a in \"$@\"; do list=\"$list'$a', \"; done\n"
      << "echo \"[debug] Command-line config: [$list]\"\n"
      << "echo \"[debug] Proxy: ${HTTPS_PROXY#http://}\"\n"
      << "for a in \"$@\"; do case \"$a\" in *=*) echo \"value ${a##*=}\" ;; *:*@*) echo \"via ${a#*://}\" ;; esac; done\n"
      << "exit 0\n";
  fs::permissions(tool / "yt-dlp", fs::perms(0755));
  Headless h(home, Headless::Options{{"PIPX_BIN_DIR=" + tool.string()}, {}, {}});
  Json saved = h.call(1, "save_app_settings",
                      Json{{"settings", {{"proxy", "http://puser:echo-setting-0008@127.0.0.1:9"},
                                         {"cookieFiles", Json::array()}}}});
  ASSERT_TRUE(saved.contains("ok")) << base::dump_json(saved);

  int rid = 10;
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    Json submitted = h.call(rid++, "network_submit", Json{{"intent", manual(r.argv)}});
    ASSERT_TRUE(submitted.contains("ok")) << r.secret << ": " << base::dump_json(submitted);
    ids.push_back(submitted["ok"]["taskId"]);
  }
  Json snap = snapshot_when_done(h, rid, ids);
  auto diag_dir = kelvaro_test::fresh_dir("diag");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& secret = rows[i].secret;
    const auto& id = ids[i];
    ASSERT_EQ(status_of(snap, id), "success") << secret;
    std::string events;
    for (const auto& e : h.events) {
      const Json& d = e["payload"]["data"];
      if (d.contains("taskId") && d["taskId"] == id) events += base::dump_json(e) + "\n";
    }
    const std::string log = read_file(data_dir(home) / "logs" / (id + ".log"));
    ASSERT_NE(log.find("[debug] Command-line config: ["), std::string::npos) << secret << ": the echo is logged";
    ASSERT_NE(log.find("[debug] Proxy: ***@127.0.0.1:9"), std::string::npos) << secret << "\n" << log;
    ASSERT_NE(events.find("Command-line config"), std::string::npos) << secret;
    auto diag = diag_dir / (id + ".txt");
    ASSERT_TRUE(h.call(rid++, "task_export_diagnostics", Json{{"taskId", id}, {"targetPath", diag.string()}})
                    .contains("ok"));
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    EXPECT_EQ(events.find(secret), std::string::npos) << secret << " in the events";
    EXPECT_EQ(read_file(diag).find(secret), std::string::npos) << secret << " in the diagnostics";
    EXPECT_EQ(base::dump_json(snap).find(secret), std::string::npos) << secret << " in the snapshot";
  }
}

}  // namespace

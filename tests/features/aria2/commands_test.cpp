// The torrent and link commands against Debian's aria2c on loopback only:
// plain HTTP downloads with a speed limit and credentials, torrents and
// magnet links seeded by a second aria2c through a local tracker, private
// and crafted torrents, cancel during the metadata fetch, the preview.

#include "features/aria2/task_fixture.hpp"

#include <sys/stat.h>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "support/run_on_runtime.hpp"

using namespace aria2_test;
namespace cmd = features::aria2::commands;
using core::task::TaskIntent;
using testing::HasSubstr;
using testing::Not;

namespace {

// Builds the Authorization value that the credentials test compares with. The buffer is sized for
// the padded result before encode fills it, and encode's return value sets the final length: a
// 19-byte user and password pair gives 28 base64 characters.
std::string basic(const std::string& user_pass) {
  std::string out(boost::beast::detail::base64::encoded_size(user_pass.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), user_pass.data(), user_pass.size()));
  return "Basic " + out;
}

}  // namespace

TEST_F(Aria2TaskTest, HttpDownloadWithSpeedLimitLandsInTheFolderWithRisingProgress) {
  // The body is 3 MiB and the form caps the speed at 1M, so the transfer lasts long enough for
  // aria2c to report more than one percentage. A much smaller body could finish before a second
  // value shows up, and the check for two distinct values would fail.
  const std::string body = random_bytes(3 << 20, 1);
  route("/big.bin", [&](const Request& req) { return ranged(req, body); });
  route("/trackers_best.txt",
        [](const Request&) { return Response{200, "OK", {}, "udp://127.0.0.1:9/announce\nhttp://127.0.0.1:9/announce\n"}; });
  auto out = kelvaro_test::fresh_dir("http-out");
  // Trackers stay on (the default): the list is fetched for plain HTTP too.
  auto id = submit(quiet_form(
      {{"uri", server_.url("/big.bin")}, {"outputDirectory", out.string()}, {"maxDownloadLimit", "1M"},
       {"injectTrackers", true}}));
  ASSERT_EQ(wait_finished(id), "success") << log_text(id);

  EXPECT_EQ(read_file(out / "big.bin"), body);
  auto env = last_envelope(id);
  EXPECT_EQ(env["feature"], "aria2");
  EXPECT_EQ(env["pool"], "download");
  EXPECT_EQ(env["tool"], "aria2c");
  EXPECT_EQ(env["title"], "Download " + server_.url("/big.bin"));
  EXPECT_EQ(env["workingDir"], out.string());

  std::vector<double> percents;
  for (const auto& e : events_of(id, "progress"))
    if (e["progress"]["percent"].is_number()) percents.push_back(e["progress"]["percent"]);
  // Drops only repeats that follow one another, so a fall in progress stays visible: 20, 20, 10
  // becomes 20, 10 and fails the sorted check below. Removing all duplicates through a set would
  // sort the values and hide that.
  std::vector<double> distinct;
  for (double p : percents)
    if (distinct.empty() || p != distinct.back()) distinct.push_back(p);
  ASSERT_GE(distinct.size(), 2u) << testing::PrintToString(percents);
  EXPECT_TRUE(std::is_sorted(distinct.begin(), distinct.end())) << testing::PrintToString(percents);
  EXPECT_GT(distinct.back(), distinct.front());

  // The list was fetched once and cached; the run's command line has it.
  auto log = log_text(id);
  // The served list has one tracker per line, while the option takes them joined by commas in the
  // same order.
  EXPECT_THAT(log, HasSubstr("--bt-tracker udp://127.0.0.1:9/announce,http://127.0.0.1:9/announce"));
  EXPECT_THAT(log, HasSubstr("--max-download-limit 1M"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "org.ostrel.kelvaro" / "aria2" / "trackers-tovmir.json"));
  EXPECT_TRUE(temp_dirs_left().empty());
}

TEST_F(Aria2TaskTest, CredentialsInTheUrlReachTheServerOnly) {
  const std::string secret = "s3cret-Pw-771";
  const std::string body = random_bytes(200000, 2);
  // Serves the body only for the exact Basic value and answers 401 otherwise, so a successful task
  // already shows that the password got through unredacted.
  route("/private.bin", [&](const Request& req) {
    auto it = req.headers.find("authorization");
    if (it == req.headers.end() || it->second != basic("alice:" + secret))
      return Response{401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"t\""}}, "no"};
    return ranged(req, body);
  });
  auto out = kelvaro_test::fresh_dir("auth-out");
  std::string uri = "http://alice:" + secret + "@127.0.0.1:" + std::to_string(server_.port()) + "/private.bin";
  // The secret sits in three fields that need masking: the URL's user info, the referer's user
  // info and the value of a custom header. The checks below search for the bare secret, so a leak
  // from any of the three fails them.
  Json form = quiet_form({{"uri", uri}, {"outputDirectory", out.string()},
                          {"referer", "https://bob:" + secret + "@127.0.0.1/"}, {"header", "X-Api-Key: token=" + secret}});

  auto preview = cmd::aria2_preview(app_, TaskIntent::make_form(form));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_THAT(base::dump_json(*preview), Not(HasSubstr(secret)));

  auto id = submit(form);
  ASSERT_EQ(wait_finished(id), "success") << log_text(id);
  EXPECT_EQ(read_file(out / "private.bin"), body);
  bool authorized = false;
  // Looks through the recorded requests instead of just the first or last one, since the client
  // may ask for the same path more than once.
  for (const auto& req : server_.requests())
    if (req.path == "/private.bin" && req.headers.count("authorization") &&
        req.headers.at("authorization") == basic("alice:" + secret))
      authorized = true;
  EXPECT_TRUE(authorized);

  EXPECT_THAT(log_text(id), Not(HasSubstr(secret)));
  // The secret must be absent from each place a user or a stored record could show it: the preview
  // above, the task log, the events sent to the host, and the task snapshot below.
  for (const auto& [name, payload] : host_->events()) EXPECT_THAT(base::dump_json(payload), Not(HasSubstr(secret)));
  auto stored = run_on_runtime_snapshot();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(base::dump_json(core::task::to_json(stored[0])), Not(HasSubstr(secret)));
  // The whole user info is masked, the name alice as well as the password, while host, port and
  // path stay readable.
  EXPECT_EQ(stored[0].intent.form["uri"], "http://***@127.0.0.1:" + std::to_string(server_.port()) + "/private.bin");
}

TEST_F(Aria2TaskTest, PublicTorrentAndItsMagnetDownloadFromALocalSeeder) {
  const std::string body = random_bytes(700000, 3);
  auto t = make_torrent(root_ / "seed", "show.mkv", body, announce_url(), false);
  // The seeder has to outlive both downloads, because the torrent run and the magnet run fetch the
  // same content from it. Its scope is therefore the whole test.
  Seeder seeder(t);

  auto by_file = kelvaro_test::fresh_dir("torrent-out");
  auto id = submit(quiet_form({{"torrentFile", t.torrent.string()}, {"outputDirectory", by_file.string()}}));
  ASSERT_EQ(wait_finished(id), "success") << log_text(id);
  EXPECT_EQ(read_file(by_file / "show.mkv"), body);
  EXPECT_EQ(last_envelope(id)["title"], "Torrent download show.mkv");

  auto by_magnet = kelvaro_test::fresh_dir("magnet-out");
  // The link carries just the info hash and the local tracker. There is no display name in it,
  // which is why the expected title below ends in the hash and not in show.mkv.
  std::string magnet = "magnet:?xt=urn:btih:" + t.info_hash + "&tr=" + announce_url();
  auto mid = submit(quiet_form({{"uri", magnet}, {"outputDirectory", by_magnet.string()}}));
  ASSERT_EQ(wait_finished(mid), "success") << log_text(mid);
  EXPECT_EQ(read_file(by_magnet / "show.mkv"), body);
  EXPECT_EQ(last_envelope(mid)["title"], "Magnet download " + t.info_hash);
  // The metadata fetch reported its lines as the task's own output.
  EXPECT_FALSE(log_lines(mid, "stdout").empty());
  // Only the download itself lands in the folder, and the temporary folders
  // of both tasks are gone.
  std::vector<std::string> names;
  // Lists the folder itself, so a leftover .torrent or control file beside the video would make
  // the exact match fail.
  for (const auto& e : fs::directory_iterator(by_magnet)) names.push_back(e.path().filename());
  EXPECT_THAT(names, testing::ElementsAre("show.mkv"));
  EXPECT_TRUE(temp_dirs_left().empty()) << testing::PrintToString(temp_dirs_left());
}

TEST_F(Aria2TaskTest, PrivateTorrentsAreRefused) {
  const std::string refused = "Private torrents (PT) are not supported";
  auto t = make_torrent(root_ / "pseed", "club.bin", random_bytes(300000, 4), announce_url(), true);

  auto out = kelvaro_test::fresh_dir("private-out");
  // No seeder runs yet: the private flag is in the local file, so the refusal needs no peer.
  auto id = submit(quiet_form({{"torrentFile", t.torrent.string()}, {"outputDirectory", out.string()}}));
  ASSERT_EQ(wait_finished(id), "failed");
  EXPECT_THAT(log_lines(id, "system"), testing::Contains(refused));

  // A magnet link says nothing about privacy. The flag becomes known once the metadata has come
  // from a peer, so this half needs a seeder before the same refusal can happen.
  Seeder seeder(t);
  auto mid = submit(quiet_form({{"uri", "magnet:?xt=urn:btih:" + t.info_hash + "&tr=" + announce_url()},
                                {"outputDirectory", out.string()}}));
  ASSERT_EQ(wait_finished(mid), "failed");
  EXPECT_THAT(log_lines(mid, "system"), testing::Contains(refused)) << log_text(mid);
  // Both tasks were given this folder, so one check covers the file run and the magnet run.
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_TRUE(temp_dirs_left().empty());
}

TEST_F(Aria2TaskTest, CraftedTorrentFilesAreRefused) {
  const std::string invalid = "Cannot read the torrent metadata. Select a valid .torrent file smaller than 64 MiB.";
  auto dir = kelvaro_test::fresh_dir("crafted");
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each entry breaks one rule: a private value other than 0 or 1, two integer spellings bencode
  // forbids (-0 and 00), bytes after the top-level value, a list in place of a dictionary, and a
  // dictionary without info. All must give the unreadable-metadata message, not the one for
  // private torrents.
  std::vector<Case> cases = {
      {"private-2", "d4:infod4:name1:a7:privatei2eee"},
      {"private-minus-zero", "d4:infod4:name1:a7:privatei-0eee"},
      {"private-zero-zero", "d4:infod4:name1:a7:privatei00eee"},
      {"trailing", "d4:infod4:name1:aeeXYZ"},
      {"list", "l4:infod4:name1:aee"},
      {"no-info", "d4:name1:ae"},
  };
  for (const auto& c : cases) {
    write_file(dir / (c.name + ".torrent"), c.bytes);
    auto r = cmd::read_public_torrent(dir / (c.name + ".torrent"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), invalid) << c.name;
  }

  // Sizes: exactly 64 MiB passes the size check, one byte more fails. Both
  // are valid bencode: one dictionary padded by a long string (a sparse
  // file, so the test writes little).
  auto padded = [&](const fs::path& p, std::uintmax_t total) {
    std::string head = "d4:infod4:name1:ae3:pad";
    std::string len_prefix;
    // The length prefix counts towards the total, and its digit count depends on the length, so
    // the loop starts a little low and steps up until the sum matches. For 67108864 bytes the head
    // takes 23, the search starts at 67108830 and stops at 67108831: 23 + 9 + 67108831 + 1 =
    // 67108864.
    for (std::uintmax_t len = total - head.size() - 1 - 10;; ++len) {
      len_prefix = std::to_string(len) + ":";
      if (head.size() + len_prefix.size() + len + 1 == total) break;
    }
    { std::ofstream(p, std::ios::binary) << head << len_prefix; }
    // Growing the file to one byte short of the total fills the string with zero bytes without
    // writing them. The closing "e" is then appended as the last byte, which ends the outer
    // dictionary.
    fs::resize_file(p, total - 1);
    std::ofstream(p, std::ios::binary | std::ios::app) << "e";
    ASSERT_EQ(fs::file_size(p), total);
  };
  padded(dir / "limit.torrent", cmd::kMaxTorrentBytes);
  padded(dir / "over.torrent", cmd::kMaxTorrentBytes + 1);
  EXPECT_TRUE(cmd::read_public_torrent(dir / "limit.torrent").ok());
  auto over = cmd::read_public_torrent(dir / "over.torrent");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), invalid);

  // Passes the directory itself as the torrent, so a path that exists but is not a regular file is
  // covered too.
  EXPECT_EQ(cmd::read_public_torrent(dir).error(), invalid);
  EXPECT_EQ(cmd::read_public_torrent(dir / "missing.torrent").error(), invalid);
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
  // here. The reader has to turn the path down without getting stuck, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.torrent").c_str(), 0600), 0);
  EXPECT_EQ(cmd::read_public_torrent(dir / "fifo.torrent").error(), invalid);

  // Through a task: the step fails with the message and aria2c never runs.
  auto id = submit(quiet_form({{"torrentFile", (dir / "trailing.torrent").string()}}));
  ASSERT_EQ(wait_finished(id), "failed");
  EXPECT_THAT(log_lines(id, "system"), testing::Contains(invalid));
  EXPECT_TRUE(temp_dirs_left().empty());
}

TEST_F(Aria2TaskTest, CancelDuringTheMetadataFetchLeavesNothingBehind) {
  // A tracker that knows the torrent's hash but no peer holds it.
  const std::string hash = "1234567890abcdef1234567890abcdef12345678";
  auto id = submit(quiet_form({{"uri", "magnet:?xt=urn:btih:" + hash + "&tr=" + announce_url()}}));
  // Canceling before the process exists would test a different path, so the test waits for it to
  // be alive and then checks that one temporary folder is in use.
  ASSERT_TRUE(host_->wait_until([&](const Events&) { return live_processes_with(hash) > 0; }, std::chrono::seconds(30)));
  ASSERT_EQ(temp_dirs_left().size(), 1u);
  hub_->cancel(id);
  ASSERT_EQ(wait_finished(id), "canceled");
  bool gone = false;
  // The canceled status may arrive before the process has exited and its folder is removed, so
  // this polls for up to 300 x 100 ms, or 30 seconds. The checks after the loop repeat both
  // conditions to show which one failed.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = live_processes_with(hash) == 0 && temp_dirs_left().empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(live_processes_with(hash), 0);
  EXPECT_TRUE(temp_dirs_left().empty()) << testing::PrintToString(temp_dirs_left());
}

TEST_F(Aria2TaskTest, SubmitChecksThePlanFirstThenTheTool) {
  // Both the form and the tool are bad here, and the form's message must win. The third case below
  // pairs a good form with the same absent tool and gets the tool message, which together pins the
  // order of the checks.
  auto blank = cmd::aria2_submit(app_, *hub_, TaskIntent::make_form(Json::object()), tools(false));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Please enter a download URL or select a torrent file");
  auto manual = cmd::aria2_submit(app_, *hub_, TaskIntent::make_manual({"--dir", "/"}), tools());
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error(), "Use the download form; arbitrary aria2 commands are not supported");
  auto missing = cmd::aria2_submit(app_, *hub_, TaskIntent::make_form(Json{{"uri", "http://127.0.0.1:1/x"}}), tools(false));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "aria2 not found, please install it on the dependencies page first");
  // A refused submit must not leave a task behind in the store.
  EXPECT_TRUE(run_on_runtime_snapshot().empty());
}

TEST_F(Aria2TaskTest, PreviewUsesAnyCacheAndNeverDownloads) {
  int list_requests = 0;
  route("/trackers_best.txt", [&](const Request&) {
    ++list_requests;
    return Response{200, "OK", {}, "udp://fresh:1/announce\n"};
  });
  auto intent = TaskIntent::make_form(Json{{"uri", "magnet:?xt=urn:btih:abc"}});
  // With no cache the preview simply omits the tracker option; it neither fails nor goes to the
  // network for the list.
  auto none = cmd::aria2_preview(app_, intent);
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT((*none)["display"].get<std::string>(), Not(HasSubstr("--bt-tracker")));

  // The cache is dated 2000, far out of date for a run, yet the preview must use it as it is. The
  // served list holds a different tracker, so a fetch would show up in the text as well as in the
  // request count.
  features::aria2::trackers::write_cache(app_, {"2000-01-01T00:00:00+00:00", {"udp://old:1/announce"}});
  auto stale = cmd::aria2_preview(app_, intent);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_THAT((*stale)["display"].get<std::string>(), HasSubstr("--bt-tracker udp://old:1/announce --"));
  // Nothing in this link is secret, so masking must leave the arguments unchanged.
  EXPECT_EQ((*stale)["argvRedacted"], (*stale)["argv"]);
  EXPECT_EQ(list_requests, 0);

  auto bad = cmd::aria2_preview(app_, TaskIntent::make_form(Json{{"uri", "ws://h/x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Use an HTTP(S), FTP, SFTP or magnet URL; open local torrents with the file picker");
}

TEST_F(Aria2TaskTest, TrackerEntriesHoldingNulAreDroppedAndTheRestRun) {
  using namespace std::string_literals;
  const std::string body = random_bytes(100000, 3);
  route("/file.bin", [&](const Request& req) { return ranged(req, body); });
  route("/trackers_best.txt", [](const Request&) {
    // The s suffix keeps the full length of the literal. Converted from a plain C string, the body
    // would end at the NUL and the two good trackers after it would be lost.
    return Response{200, "OK", {}, "udp://127.0.0.1:9/x\0y\nhttp://127.0.0.1:9/announce\nudp://127.0.0.1:9/announce\n"s};
  });
  // An old cache holding a NUL entry: the preview is not refused and shows
  // the entries after it.
  features::aria2::trackers::write_cache(
      app_, {"2000-01-01T00:00:00+00:00", {"udp://127.0.0.1:9/a\0b"s, "http://127.0.0.1:9/cached"}});
  auto out = kelvaro_test::fresh_dir("nul-out");
  Json form = quiet_form({{"uri", server_.url("/file.bin")}, {"outputDirectory", out.string()}, {"injectTrackers", true}});
  auto preview = cmd::aria2_preview(app_, TaskIntent::make_form(form));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_THAT((*preview)["display"].get<std::string>(), HasSubstr("--bt-tracker http://127.0.0.1:9/cached --"));

  // The stale cache makes the step fetch the list, whose NUL entry is dropped.
  auto id = submit(form);
  ASSERT_EQ(wait_finished(id), "success") << log_text(id);
  EXPECT_EQ(read_file(out / "file.bin"), body);
  // The two good entries keep their order from the list. Dropping a NUL entry is silent: the "left
  // out" notice checked next belongs to the size limit.
  EXPECT_THAT(log_text(id), HasSubstr("--bt-tracker http://127.0.0.1:9/announce,udp://127.0.0.1:9/announce --"));
  EXPECT_THAT(log_text(id), Not(HasSubstr("left out")));
}

TEST_F(Aria2TaskTest, ALongTrackerListIsCutToFitOneArgument) {
  // About 960 kB of 33-byte entries, under the list's 1 MiB cap.
  std::string list;
  // Counts what was generated, so the expected notice can be computed: 34 bytes a line with its
  // newline gives 28236 entries.
  std::size_t count = 0;
  while (list.size() < 960000) {
    list += fmt::format("udp://127.0.0.1:9/announce/{:06}\n", count);
    ++count;
  }
  // n entries joined by "," take 34n - 1 bytes, which must stay below 100 KiB.
  const std::size_t fits = (100 * 1024) / 34;
  ASSERT_LT(34 * fits - 1, 100u * 1024);
  ASSERT_GE(34 * (fits + 1) - 1, 100u * 1024);
  const std::string body = random_bytes(100000, 4);
  route("/file.bin", [&](const Request& req) { return ranged(req, body); });
  route("/trackers_best.txt", [&](const Request&) { return Response{200, "OK", {}, list}; });
  auto out = kelvaro_test::fresh_dir("long-out");
  Json form = quiet_form({{"uri", server_.url("/file.bin")}, {"outputDirectory", out.string()}, {"injectTrackers", true}});
  auto id = submit(form);
  // The log holds an option of about 100 kB, so a failure prints just its first 2000 characters.
  ASSERT_EQ(wait_finished(id), "success") << log_text(id).substr(0, 2000);
  EXPECT_EQ(read_file(out / "file.bin"), body);

  auto log = log_text(id);
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "{} public trackers were left out to keep the tracker option under 100 KiB ({} added)",
                       count - fits, fits)));
  auto at = log.find("--bt-tracker ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 13 characters of the option name and its space. The value contains no spaces, so the
  // next space ends it.
  at += 13;
  std::string option = log.substr(at, log.find(' ', at) - at);
  EXPECT_LT(option.size(), 100u * 1024);
  // The cut must keep a prefix of the list: it starts with entries 0 and 1 and ends with number
  // 3010, with no partial entry at the end.
  EXPECT_TRUE(option.starts_with("udp://127.0.0.1:9/announce/000000,udp://127.0.0.1:9/announce/000001,"));
  EXPECT_TRUE(option.ends_with(fmt::format("udp://127.0.0.1:9/announce/{:06}", fits - 1))) << option.substr(option.size() - 80);

  // The preview plans from the cache the step wrote and injects the same run.
  auto preview = cmd::aria2_preview(app_, TaskIntent::make_form(form));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_THAT((*preview)["display"].get<std::string>(), HasSubstr("--bt-tracker " + option + " --"));
}

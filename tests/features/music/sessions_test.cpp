// Session ids, session and task directories, the start-up clean-up and the
// registry of running searches.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/process/spawn.hpp"
#include "core/settings.hpp"
#include "features/music/commands.hpp"
#include "features/music/runtime.hpp"
#include "features/music/sessions.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"

namespace fm = features::music;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class MusicSessions : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = *core::settings::app_data_dir(app_) / "musicdl-sessions";
    fs::remove_all(dir_);
  }
  core::AppHandle app_;
  fs::path dir_;
};

}  // namespace

TEST(MusicSessionIds, AcceptedFormsNameTheSameSession) {
  for (std::string form : {std::string(kId), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           std::string("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                           std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
                           std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    auto id = fm::sessions::canonical_session_id(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(*id, kId) << form;
  }
  for (std::string bad : {std::string(""), std::string(" 0f8fad5b-d9cb-469f-a165-70867728950e"),
                          std::string("0f8fad5b-d9cb-469f-a165-70867728950"), std::string("../etc"),
                          std::string("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"),
                          std::string("0f8fad5b-d9cb-469f-a165-70867728950g")}) {
    auto id = fm::sessions::canonical_session_id(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error(), "Invalid musicdl search session");
  }
}

TEST_F(MusicSessions, CleanupRemovesOnlySessionAndTaskNames) {
  // With no directory the clean-up creates it owner-only.
  ASSERT_TRUE(fm::sessions::cleanup_orphaned_sessions(app_));
  EXPECT_EQ(mode_of(dir_), 0700u);

  auto target = kelvaro_test::fresh_dir("link-target");
  std::ofstream(target / "keep.txt") << "x";
  const std::vector<std::string> removed = {kId, "0F8FAD5BD9CB469FA16570867728950E",
                                            std::string("task-") + kId, "{0f8fad5b-d9cb-469f-a165-70867728950f}"};
  const std::vector<std::string> kept = {std::string("Task-") + kId, "task-nope", "notes", "task-"};
  for (const auto& n : removed) fs::create_directories(dir_ / n / "inner");
  for (const auto& n : kept) fs::create_directories(dir_ / n);
  fs::create_directory_symlink(target, dir_ / "11111111-2222-4333-8444-555555555555");
  std::ofstream(dir_ / "22222222-2222-4333-8444-555555555555") << "file";

  ASSERT_TRUE(fm::sessions::cleanup_orphaned_sessions(app_));
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "11111111-2222-4333-8444-555555555555")));
  EXPECT_FALSE(fs::exists(dir_ / "22222222-2222-4333-8444-555555555555"));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(MusicSessions, PreparedDirectoriesAndRelease) {
  {
    auto dropped = fm::sessions::PreparedSessionDir::search(app_, kId);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(dropped->path(), dir_ / kId);
    EXPECT_EQ(mode_of(dir_ / kId), 0700u);
    EXPECT_EQ(mode_of(dir_), 0700u);
  }
  EXPECT_FALSE(fs::exists(dir_ / kId));

  auto task = fm::sessions::PreparedSessionDir::task(app_);
  ASSERT_TRUE(task);
  fs::path kept = task->into_path();
  task = fm::sessions::PreparedSessionDir();  // nothing held any more
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_EQ(kept.filename().string().rfind("task-", 0), 0u);
  EXPECT_TRUE(fm::sessions::canonical_session_id(kept.filename().string().substr(5)));

  fm::MusicSearchRegistry registry;
  // A well-formed id without a directory is released without complaint.
  EXPECT_EQ(*fm::commands::musicdl_session_release(app_, registry, kId), base::Json(nullptr));
  auto session = fm::sessions::PreparedSessionDir::search(app_, kId);
  ASSERT_TRUE(session);
  (void)session->into_path();
  registry.register_search(kId, std::nullopt);
  auto refused = fm::commands::musicdl_session_release(app_, registry, std::string("{") + kId + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "musicdl search is still running. Please stop the search first");
  EXPECT_TRUE(fs::exists(dir_ / kId));
  registry.finish(kId);
  EXPECT_TRUE(fm::commands::musicdl_session_release(app_, registry, "0F8FAD5BD9CB469FA16570867728950E"));
  EXPECT_FALSE(fs::exists(dir_ / kId));
  EXPECT_EQ(fm::commands::musicdl_session_release(app_, registry, "x").error(), "Invalid musicdl search session");
}

TEST(MusicRegistry, CancelKillsTheGroupAndFinishReportsIt) {
  fm::MusicSearchRegistry registry;
  auto child = core::process::spawn_tree("/bin/sh", {"-c", "sleep 600 & sleep 600"}, std::nullopt, std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(child) << child.error();
  int pgid = static_cast<int>(*child->pid);
  auto flag = registry.register_search(kId, child->pid);
  EXPECT_TRUE(registry.is_active(kId));

  EXPECT_EQ(*fm::commands::musicdl_search_cancel(registry, std::string("urn:uuid:") + kId), base::Json(nullptr));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(kelvaro_test::group_gone(pgid));
  // A second cancel of a search still registered answers null again.
  EXPECT_TRUE(fm::commands::musicdl_search_cancel(registry, kId));
  EXPECT_TRUE(registry.finish(kId));
  EXPECT_FALSE(registry.is_active(kId));
  auto after = fm::commands::musicdl_search_cancel(registry, kId);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "musicdl search not found or already finished");
  EXPECT_EQ(fm::commands::musicdl_search_cancel(registry, "nope").error(), "Invalid musicdl search session");

  // Without a process id only the flag is set; finish without a cancel is false.
  auto unknown = registry.register_search("a", std::nullopt);
  EXPECT_TRUE(registry.cancel("a"));
  EXPECT_TRUE(unknown->load());
  registry.register_search("b", std::nullopt);
  EXPECT_FALSE(registry.finish("b"));
  EXPECT_FALSE(registry.finish("b"));
}

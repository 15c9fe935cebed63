// Slow (about two minutes): a magnet link whose only tracker is a loopback
// one that knows no peer fails at the metadata time limit, leaving no aria2c
// and no temporary folder behind.

#include "features/aria2/task_fixture.hpp"

using namespace aria2_test;

TEST_F(Aria2TaskTest, SlowMagnetWithoutPeersFailsAtTheTimeLimit) {
  const std::string hash = "abcdefabcdefabcdefabcdefabcdefabcdef0042";
  auto started = std::chrono::steady_clock::now();
  auto id = submit(quiet_form({{"uri", "magnet:?xt=urn:btih:" + hash + "&tr=" + announce_url()}}));
  ASSERT_TRUE(host_->wait_until([&](const Events&) { return live_processes_with(hash) > 0; }, std::chrono::seconds(30)));
  ASSERT_EQ(wait_finished(id), "failed");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(119));
  EXPECT_THAT(log_lines(id, "system"),
              testing::Contains("Torrent metadata could not be fetched within 120 seconds; please retry"));
  EXPECT_GT(tracker_.announces(), 0);
  EXPECT_EQ(live_processes_with(hash), 0);
  EXPECT_TRUE(temp_dirs_left().empty()) << testing::PrintToString(temp_dirs_left());
}

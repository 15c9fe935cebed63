// Slow (labelled "slow"): a hanging inspection tool is stopped at the real
// 30-second limit of a media query, with no process left behind.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/language.hpp"
#include "features/media/inspect.hpp"
#include "features/media/query.hpp"
#include "media_fixture.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"

namespace {

using namespace media_test;

class SlowInspection : public MediaEnv {};

TEST_F(SlowInspection, HangingToolIsStoppedAtItsLimit) {
  core::language::set_message_locale("en");
  auto file = root / "x.mp4";
  write_file(file, "x");
  auto pidfile = root / "pid";
  write_script(bin / "mediainfo", "#!/bin/sh\necho $$ > '" + pidfile.string() + "'\n/bin/sleep 300 &\nwait\n");
  auto start = std::chrono::steady_clock::now();
  auto r = kelvaro_test::run_on_runtime(
      features::media::inspect::inspect_media(file.string(), core::adapter::system_tools(app)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r) << base::dump_json(*r);
  EXPECT_EQ(r.error(), "media info read timed out (30 s)");
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_TRUE(kelvaro_test::group_gone(std::stoi(read_file(pidfile))));
  EXPECT_EQ(features::media::query::query_gate().in_use(), 0u);
}

}  // namespace

// The FFmpeg encoder listing: the line rule, Debian's real ffmpeg, and fake
// ones that fail or stand in as the managed copy.

#include "core/deps/encoders.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "deps_fixture.hpp"

namespace {

using namespace deps_test;
using core::deps::parse_encoder_list;
using core::deps::ToolName;

TEST(EncoderList, LineRule) {
  const char* listing =
      "Encoders:\r\n"
      " V..... = Video\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC\r\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      " V....D libx264              listed twice\n"
      "V.S..D Zlib Upper-case names sort first\n"
      " V....  five                 5 characters\n"
      " V.....D seven               7 characters\n"
      " v....D lower                lower-case flag\n"
      " V...1D digit                digit in the flag\n"
      " VFSXBI\tflags_all_ten\n"
      " A....D\n"
      " S..... \xff" "bad            invalid UTF-8 in the name\n";
  // The legend line " V..... = Video" fits the rule as well and gives "=".
  EXPECT_EQ(parse_encoder_list(listing),
            (std::vector<std::string>{"=", "Zlib", "aac", "flags_all_ten", "libx264", "\xEF\xBF\xBD" "bad"}));
  EXPECT_TRUE(parse_encoder_list("").empty());
}

class Encoders : public ToolEnv {};

TEST_F(Encoders, RealFfmpegListsItsEncoders) {
  set_path({"/usr/bin", "/bin"});
  auto r = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* name : {"libx264", "aac", "rawvideo"}) {
    EXPECT_NE(std::find(r->begin(), r->end(), name), r->end()) << name;
  }
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  EXPECT_EQ(std::adjacent_find(r->begin(), r->end()), r->end());
  auto j = run_sync(core::deps::ffmpeg_encoders_command(app));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, base::Json(*r));
}

TEST_F(Encoders, FailuresAndTheManagedCopy) {
  auto missing = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), core::translate_message("backend.deps.ffmpegNotFound"));

  // The arguments and the PATH it gets; a non-zero exit whatever it printed.
  write_script(fixed2 / "ffmpeg", "#!/bin/sh\necho \"$*|$PATH\" > '" + (root / "seen").string() +
                                      "'\necho ' V....D libx264 x'\nexit 1\n");
  auto failed = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), core::translate_message("backend.deps.ffmpegEncodersReadFailed"));
  EXPECT_EQ(read_file(root / "seen"), "-hide_banner -encoders|" + core::deps::command_path() + "\n");

  // A managed copy wins under the default preference; empty output is no
  // failure.
  install_managed("ffmpeg", {"1", "f.zip", "ab", {{ToolName::Ffmpeg, "ffmpeg"}, {ToolName::Ffprobe, "ffprobe"}}},
                  {{"ffmpeg", "#!/bin/sh\necho ' V....D managed_enc x'\n"}, {"ffprobe", "#!/bin/sh\n"}});
  auto managed = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_TRUE(managed.ok()) << managed.error();
  EXPECT_EQ(*managed, std::vector<std::string>{"managed_enc"});

  write_script(data_dir / "dependencies" / "ffmpeg" / "ffmpeg", "#!/bin/sh\n");
  auto empty = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A copy that cannot start: the system's text, untranslated.
  write_file(data_dir / "dependencies" / "ffmpeg" / "ffmpeg", "not a program");
  ::chmod((data_dir / "dependencies" / "ffmpeg" / "ffmpeg").c_str(), 0644);
  auto denied = run_sync(core::deps::ffmpeg_encoders(app));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied");
}

}  // namespace

// Splitting output into lines: line ends, progress segments between carriage
// returns, the line length cap, and the same rules over real pipes.

#include "base/text.hpp"
#include "core/process/lines.hpp"

#include <gtest/gtest.h>

#include "child_support.hpp"

namespace {

using core::process::LineSink;
using core::process::LineSplitter;
using namespace kelvaro_test;

// Records lines as "L:text" and segments as "S:text", in delivery order.
struct Recorder : LineSink {
  // Both kinds go into one vector, so a comparison also checks how segments and lines interleave;
  // the prefix keeps a segment and a line with the same text apart.
  std::vector<std::string> events;
  void line(std::string t) override { events.push_back("L:" + t); }
  void segment(std::string t) override { events.push_back("S:" + t); }
};

// Each chunk stands for one read, so the same bytes cut at other places can give other segments.
// finish() marks the end of the stream and hands over a last line without LF.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max_line = 1 << 20) {
  Recorder r;
  LineSplitter s(r, max_line);
  for (const auto& c : chunks) s.feed(c);
  s.finish();
  return r.events;
}

using V = std::vector<std::string>;

TEST(LineSplitter, LineEndsAndProgressSegments) {
  struct Case {
    const char* what;
    V chunks;
    V events;
  };
  // A CR that ends a read is not held back until the next byte is known: "a\r", "\nb\n" gives S:a
  // at once, and the LF in the next read then completes the line, L:a. In "x", "a\r\n" CR and LF
  // come together, so there is no segment. In "a\r", "b\r", "\r", "\n" the third read adds no
  // empty segment, and the line loses its trailing CRs but keeps the inner one.
  const Case cases[] = {
      {"LF, CR LF and CR CR LF endings", {"a\nb\r\nc\r\r\n"}, {"L:a", "L:b", "L:c"}},
      {"a lone LF is an empty line", {"\n\n"}, {"L:", "L:"}},
      {"last line without LF", {"x\ny"}, {"L:x", "L:y"}},
      {"nothing after the last LF", {"x\n"}, {"L:x"}},
      {"only CRs make an empty line", {"\r\r\n"}, {"L:"}},
      {"CR redraws: segments live, the full line once at LF",
       {"10%\r20%\r30%\n"},
       {"S:10%", "S:20%", "L:10%\r20%\r30%"}},
      {"yt-dlp style leading CRs", {"\r[d] 1%\r[d] 2%\r[d] 3%\n"}, {"S:[d] 1%", "S:[d] 2%", "L:\r[d] 1%\r[d] 2%\r[d] 3%"}},
      {"a run of CRs closes one segment", {"a\r\r\rb\n"}, {"S:a", "L:a\r\r\rb"}},
      {"CR LF in one read is only a line end", {"x", "a\r\n"}, {"L:xa"}},
      {"CR ending a read gives its segment at once", {"a\r", "b\r", "\r", "\n"}, {"S:a", "S:b", "L:a\rb"}},
      {"CR LF split across reads repeats the text once", {"a\r", "\nb\n"}, {"S:a", "L:a", "L:b"}},
      {"segments and lines split across many chunks", {"1", "2%", "\r", "3", "4%\r5", "0%", "\n"},
       {"S:12%", "S:34%", "L:12%\r34%\r50%"}},
      {"unterminated progress at the end of the stream", {"5%\r6%"}, {"S:5%", "L:5%\r6%"}},
      {"segments are decoded like lines", {"\xC4\xE3\r\xBA\xC3\n"}, {"S:你", "L:你\r好"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.events) << c.what;
}

TEST(LineSplitter, Utf8OnlyTakesLinesAsTheyAreUntilOneIsNotUtf8) {
  struct Case {
    const char* what;
    V chunks;
    V events;
    bool ended;
  };
  // A refusal is final: after caf\xE9 neither the valid b in the same read nor c in the next one
  // is delivered, while the earlier a stays. In the last case \xFF fails as a segment, so the line
  // that holds it does not come either.
  const Case cases[] = {
      {"UTF-8 lines as they are", {"caf\xC3\xA9\n\xEF\xBB\xBFmark\nlast"},
       {"L:caf\xC3\xA9", "L:\xEF\xBB\xBFmark", "L:last"}, false},
      {"a character split across reads is whole", {"\xE4\xBD", "\xA0\n"}, {"L:\xE4\xBD\xA0"}, false},
      {"line ends are removed as always", {"a\r\nb\r\r\n"}, {"L:a", "L:b"}, false},
      {"a line that is not UTF-8 ends the lines", {"a\ncaf\xE9\nb\n", "c\n"}, {"L:a"}, true},
      {"also when it arrives in pieces", {"a\nx", "\xC4", "\xE3\n", "b\n"}, {"L:a"}, true},
      {"also as the unterminated last line", {"a\n\xFF"}, {"L:a"}, true},
      {"a segment that is not UTF-8 ends the lines", {"1%\r\xFF\r2%\nnext\n"}, {"S:1%"}, true},
  };
  for (const auto& c : cases) {
    Recorder r;
    LineSplitter s(r, core::process::kMaxLineBytes, core::process::LineText::utf8_only);
    for (const auto& chunk : c.chunks) s.feed(chunk);
    s.finish();
    EXPECT_EQ(r.events, c.events) << c.what;
    // ended() tells of refused text, not of the end of the stream: it is still false after
    // finish() when everything was UTF-8.
    EXPECT_EQ(s.ended(), c.ended) << c.what;
  }
}

// The cap counts bytes, not characters. In ab你cd the 你 would fill bytes 3 to 5 of a 4 byte line,
// so the first line closes at 2 bytes and 你c is then exactly 4.
TEST(LineSplitter, CapsLongLinesAndContinuesWithTheRest) {
  // With a cap of 4 bytes.
  EXPECT_EQ(split({"abcdefghij\n"}, 4), (V{"L:abcd", "L:efgh", "L:ij"}));
  EXPECT_EQ(split({"ab", "cd", "\n"}, 4), (V{"L:abcd"}));  // exactly the cap: one line
  EXPECT_EQ(split({"abcd\nabcde\nef\n"}, 4), (V{"L:abcd", "L:abcd", "L:e", "L:ef"}));  // whole lines in one read
  EXPECT_EQ(split({"abcd", "e"}, 4), (V{"L:abcd", "L:e"}));
  // A cut never splits a UTF-8 character: "你" (3 bytes) moves to the next line.
  EXPECT_EQ(split({"ab你cd\n"}, 4), (V{"L:ab", "L:你c", "L:d"}));
  // The real cap: 1 MiB.
  std::string big(core::process::kMaxLineBytes + 10, 'x');
  Recorder r;
  LineSplitter s(r);
  // The pieces do not line up with the cap: 1048586 bytes make 1049 reads, and the cut at 1048576
  // falls 576 bytes into the last one, which substr shortens to 586 bytes.
  for (std::size_t i = 0; i < big.size(); i += 1000) s.feed(std::string_view(big).substr(i, 1000));
  s.feed("\nnext\n");
  s.finish();
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].size(), 2 + core::process::kMaxLineBytes);
  EXPECT_EQ(r.events[1], "L:" + std::string(10, 'x'));
  EXPECT_EQ(r.events[2], "L:next");
}

TEST(StreamLines, RealPipesDeliverDecodedLinesAndSegmentsInOrder) {
  auto dir = fresh_dir("pipes");
  // printf with octal escapes: GBK 你好, UTF-16LE with mark, CR/LF mixes,
  // progress redraws, and a final line without LF.
  auto script = write_script(dir, "out.sh", R"(printf '\304\343\272\303\n'
printf '\377\376A\000B\000\n'
printf 'crlf\r\n'
printf 'crcrlf\r\r\n'
printf '\n'
printf '10%%\r'
sleep 0.2
printf '20%%\r30%%\n'
printf 'err line\r\n' >&2
printf 'tail without lf')");
  auto child = core::process::spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  auto got = run_collect(std::move(*child));
  EXPECT_EQ(got.out, (V{"你好", "AB", "crlf", "crcrlf", "", "10%\r20%\r30%", "tail without lf"}));
  // 30% is no segment, because the LF after it completes the line. The result does not depend on
  // the sleep in the script: all three redraws in one read would give the same two segments.
  EXPECT_EQ(got.segments, (V{"10%", "20%"}));
  EXPECT_EQ(got.err, V{"err line"});
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.status->code, 0);
}

TEST(StreamLines, SegmentArrivesWhileTheLineIsStillOpen) {
  auto dir = fresh_dir("live");
  auto gate = dir / "gate";
  // Redraws progress, then waits (line still open) until the test opens the gate.
  auto script = write_script(dir, "live.sh", "printf '1%%\\r2%%\\r'\nwhile [ ! -e '" + gate.string() +
                                                 "' ]; do sleep 0.05; done\nprintf 'done\\n'");
  auto child = core::process::spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  // The callbacks run on a runtime thread while this thread polls, so both vectors are guarded.
  // After fut.get() the stream has ended and they are read without the lock.
  std::mutex m;
  V segments, lines;
  auto pipe = std::move(*child->stdout_pipe);
  child->stdout_pipe.reset();
  // The callbacks hold references to locals of this test. From here until fut.get() the checks are
  // EXPECT and not ASSERT, because an early return would destroy those locals while the stream
  // still runs.
  auto fut = core::runtime::spawn(
      core::process::stream_lines(
          std::move(pipe),
          [&](std::string l) {
            std::lock_guard g(m);
            lines.push_back(l);
          },
          [&](std::string s) {
            std::lock_guard g(m);
            segments.push_back(s);
          }),
      boost::asio::use_future);
  // Both redraws arrive while the line is still open.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return segments.size() == 2;
  }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(segments, (V{"1%", "2%"}));
    EXPECT_TRUE(lines.empty());
  }
  std::ofstream(gate) << "";
  fut.get();
  EXPECT_EQ(segments, (V{"1%", "2%"}));
  EXPECT_EQ(lines, V{"1%\r2%\rdone"});
  auto waited = run_on_runtime([](core::process::TreeChild& c) -> boost::asio::awaitable<bool> {
    auto st = co_await c.wait();
    co_return st.ok() && st->code == 0;
  }(*child));
  EXPECT_TRUE(waited);
}

TEST(StreamLines, OverlongLineFromAChildIsCutAt1MiB) {
  auto dir = fresh_dir("long");
  auto script = write_script(dir, "long.sh", "head -c 2500000 /dev/zero | tr '\\000' a\nprintf '\\nshort\\n'");
  auto child = core::process::spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  auto got = run_collect(std::move(*child));
  ASSERT_EQ(got.out.size(), 4u);
  EXPECT_EQ(got.out[0], std::string(core::process::kMaxLineBytes, 'a'));
  EXPECT_EQ(got.out[1], std::string(core::process::kMaxLineBytes, 'a'));
  // Two full lines take 2097152 of the 2500000 bytes, which leaves 402848 for the third.
  EXPECT_EQ(got.out[2], std::string(2500000 - 2 * core::process::kMaxLineBytes, 'a'));
  EXPECT_EQ(got.out[3], "short");
}

}  // namespace

// Unlike the splitter, this takes at most one CR from a line end: cr\r\r\n keeps one, where the
// splitter would strip both. An LF at the very end adds no empty line, so one\n is one line and
// the empty text is none.
TEST(TextLines, SplitsAtLfAndDropsOneCrBeforeIt) {
  struct Case {
    std::string_view text;
    V lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo", {"one", "two"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"cr\r\r\nmid\rdle\n", {"cr\r", "mid\rdle"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    auto got = base::text_lines(c.text);
    EXPECT_EQ(V(got.begin(), got.end()), c.lines) << c.text;
  }
}

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errno_text.hpp"
#include "base/fd.hpp"

namespace {

// Whether the raw number is an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh pipe, both ends owned.
std::pair<base::Fd, base::Fd> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

static_assert(!std::is_copy_constructible_v<base::Fd> && !std::is_copy_assignable_v<base::Fd>);
static_assert(std::is_nothrow_move_constructible_v<base::Fd> && std::is_nothrow_move_assignable_v<base::Fd>);

// Each descriptor is closed exactly once, by whoever owns it last: leaving
// scope, a move onto an owner, reset and close; release hands it out open.
TEST(Fd, ClosesWhatItOwnsOnceAndNothingItGaveAway) {
  int raw = -1;
  {
    auto [r, w] = make_pipe();
    raw = r.get();
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "destruction closes";

  auto [r, w] = make_pipe();
  const int read_end = r.get();
  const int write_end = w.get();
  base::Fd moved(std::move(r));
  EXPECT_EQ(r.get(), -1);
  EXPECT_FALSE(r);
  EXPECT_EQ(moved.get(), read_end);
  EXPECT_TRUE(is_open(read_end)) << "a move does not close";

  // Assigning onto an owner closes its old descriptor and takes the new one.
  moved = std::move(w);
  EXPECT_FALSE(is_open(read_end));
  EXPECT_EQ(moved.get(), write_end);
  EXPECT_TRUE(is_open(write_end));
  moved = std::move(moved);
  EXPECT_EQ(moved.get(), write_end) << "self-move keeps the descriptor";
  EXPECT_TRUE(is_open(write_end));

  const int given = moved.release();
  EXPECT_EQ(given, write_end);
  EXPECT_FALSE(moved);
  moved.reset();
  EXPECT_TRUE(is_open(given)) << "released: no longer closed here";
  ASSERT_EQ(::close(given), 0);

  auto [a, b] = make_pipe();
  const int a_raw = a.get();
  const int b_raw = b.release();
  a.reset(b_raw);
  EXPECT_FALSE(is_open(a_raw)) << "reset closes the old one";
  EXPECT_EQ(a.get(), b_raw);
  a.reset(b_raw);
  EXPECT_TRUE(is_open(b_raw)) << "reset to the same number keeps it";
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(is_open(b_raw));
  EXPECT_EQ(a.get(), -1);
  errno = 0;
  EXPECT_EQ(a.close(), -1) << "nothing held: close's answer to -1";
  EXPECT_EQ(errno, EBADF);
}

// Owners in a container hand their descriptors on when it grows.
TEST(Fd, DescriptorsSurviveTheirOwnersMovingInAVector) {
  std::vector<base::Fd> owners;
  std::vector<int> raws;
  for (int i = 0; i < 20; ++i) {
    auto [r, w] = make_pipe();
    raws.push_back(r.get());
    raws.push_back(w.get());
    owners.push_back(std::move(r));
    owners.push_back(std::move(w));
  }
  for (int raw : raws) EXPECT_TRUE(is_open(raw));
  owners.clear();
  for (int raw : raws) EXPECT_FALSE(is_open(raw));
}

TEST(ErrnoText, IsTheLibrarysTextOfTheNumber) {
  EXPECT_EQ(base::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(base::errno_text(EACCES), "Permission denied");
  EXPECT_EQ(base::errno_text(EISDIR), "Is a directory");
  EXPECT_EQ(base::errno_text(98765), "Unknown error 98765");
}

}  // namespace

#pragma once
// An owned file descriptor: closed when its owner goes, handed on by move.

#include <utility>

namespace base {

// Holds one descriptor (or none, -1) and closes it on destruction. Move-only;
// a moved-from Fd holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned here; -1 for none.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (the result of close is ignored) and holds fd
  // instead.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor held and gives the result of close (0, or -1 with
  // errno set), for a writer whose data the close may still fail; with none
  // held, close's answer to -1 (EBADF). Holds none afterwards.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace base

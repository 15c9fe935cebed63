#pragma once
// A small tmpfs of a test's own, to fill and free: a disk that runs out of
// room for real. Mounting needs the right to (root in a namespace that may
// mount); where it is refused the test skips.

#include <filesystem>
#include <string>

namespace kelvaro_test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (as mount's option, e.g. "1m") on dir, made
  // first when missing.
  SmallDisk(std::filesystem::path dir, const std::string& size);
  // Unmounted however the test ends (lazily, should a file be open on it).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was refused.
  const std::string& why() const { return why_; }

  // Fills what room is left with one file; true once a write found none.
  bool fill();
  // Removes that file.
  void free();

 private:
  std::filesystem::path filler() const { return dir_ / ".filler"; }
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kelvaro_test

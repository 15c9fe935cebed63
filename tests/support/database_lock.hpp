#pragma once
// Another process holding an SQLite file's lock, as a backup or the sqlite3
// shell would, until the test tells it to let go.

#include <filesystem>
#include <string>

namespace kelvaro_test {

// python3's sqlite3 module in a child process: opens the file, begins a
// transaction of the given kind ("IMMEDIATE": others may read, none may
// write; "EXCLUSIVE": none may read either) and holds it until release()
// or until its input ends (this process gone).
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::filesystem::path& db, const std::string& kind = "IMMEDIATE");
  ~DatabaseLock();  // releases
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Whether the child said it holds the lock.
  bool held() const { return held_; }
  // Tells the child to let go and waits for it to end. True when it held
  // the lock from the start until told so (it never lets go on its own
  // while this process lives), so that whatever was seen before the call
  // was seen while the lock was held.
  bool release();

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool held_ = false;
  bool released_ = false;
  bool release_ok_ = false;
};

}  // namespace kelvaro_test

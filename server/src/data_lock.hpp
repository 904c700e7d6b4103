// The data folder belongs to one running server: its store has a single writer and shares commits
// between requests, which two processes on one file would break.
#pragma once
#include <string>

namespace ardil {

// An exclusive flock on DIR/ardil.lock, held until destruction (or the process's end, however it ends).
class DataLock {
 public:
  // Takes the lock; on failure ok() is false and error() names the folder and, when known, the
  // process holding it.
  explicit DataLock(const std::string &dir);
  ~DataLock();
  DataLock(const DataLock &) = delete;
  DataLock &operator=(const DataLock &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace ardil

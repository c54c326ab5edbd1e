// One process per data folder: the server (and `tovane restore`) hold an
// exclusive lock on TQ_DATA_DIR/tovane.lock for as long as they run; the file
// holds the holder's process id. Two servers on one folder would split the
// chat: a message posted through one would never reach the other's streams.
//
// The lock is an flock(2) on the open file, so it ends with the process
// however that ends; a stale file left behind locks nothing.
#pragma once

#include <string>

#include "core/result.hpp"

namespace tovane::app {

inline constexpr const char* kLockFile = "tovane.lock";

class DataLock {
 public:
  // Creates the folder when missing and takes the lock; an error of kind
  // kUnavailable naming the holder's pid when another process has it.
  static Result<DataLock> Take(const std::string& data_dir);
  DataLock(DataLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataLock& operator=(DataLock&&) = delete;
  DataLock(const DataLock&) = delete;
  ~DataLock();

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tovane::app

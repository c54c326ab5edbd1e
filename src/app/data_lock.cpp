/*
 * Ties one process to a data folder through an exclusive flock. Take creates the folder, opens the
 * lock file and tries the lock without waiting; only after winning it does it write its own pid,
 * so a loser can read who holds the folder. The open descriptor is the lock: it passes into the
 * returned DataLock, whose destructor closes it.
 */
#include "app/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tovane::app {

Result<DataLock> DataLock::Take(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const std::string path = (std::filesystem::path(data_dir) / kLockFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("can not open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread and close may overwrite errno.
    const int err = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (err == EWOULDBLOCK)
      return Error(ErrorKind::kUnavailable,
                   "the data folder " + data_dir + " is in use by another tovane process (pid " + holder + ")");
    return Error("can not lock " + path + ": " + std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    return Error("can not write " + path + ": " + std::strerror(errno));
  }
  return DataLock(fd);
}

DataLock::~DataLock() {
  // A moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tovane::app

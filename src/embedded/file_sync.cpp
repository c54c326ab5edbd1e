/*
 * Opens a file and its folder, flushes the folder once, and returns a function that flushes the
 * file through the descriptor it keeps.
 */
#include "embedded/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tovane::embedded {

namespace {

// Owns the descriptor; not copyable, so it is closed once.
class SyncedFile {
 public:
  explicit SyncedFile(int fd) : fd_(fd) {}
  ~SyncedFile() { ::close(fd_); }
  SyncedFile(const SyncedFile&) = delete;
  SyncedFile& operator=(const SyncedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error SyncError(const std::string& path, int err) {
  return Error(ErrorKind::kUnavailable, "sqlite: cannot flush " + path + " to disk: " + std::strerror(err));
}

}  // namespace

Result<std::function<Status()>> FileSyncer(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SyncError(path, errno);
  // Shared because std::function must be copyable: its copies use one descriptor, closed with the
  // last of them.
  auto file = std::make_shared<SyncedFile>(fd);
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so its folder is the working directory.
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return SyncError(folder, errno);
  const int dir_rc = ::fsync(dir);
  // Saved first, as close may overwrite errno.
  const int dir_err = errno;
  ::close(dir);
  if (dir_rc != 0) return SyncError(folder, dir_err);
  return std::function<Status()>([file, path]() -> Status {
    if (::fdatasync(file->fd()) != 0) return SyncError(path, errno);
    return Ok();
  });
}

}  // namespace tovane::embedded

// FormFile::Open: readers over memory content and over spooled files.
#include "core/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovane {

namespace {

// Closes the spooled file's descriptor with the last reader copy.
class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  // A second owner would close the same descriptor number again, perhaps after it was reused for
  // another file.
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<ByteReader> FormFile::Open() const {
  if (temp_path.empty()) {
    // Shared by all copies of this reader, so a copy continues where the last read stopped.
    auto offset = std::make_shared<std::size_t>(0);
    const std::string* content = &memory;
    return ByteReader([content, offset](char* out, std::size_t len) -> Result<std::size_t> {
      // With 10 bytes held and len 4, successive calls return 4, 4, 2 and then 0; the subtraction
      // cannot wrap while `memory` keeps its size.
      std::size_t n = std::min(len, content->size() - *offset);
      std::memcpy(out, content->data() + *offset, n);
      *offset += n;
      return n;
    });
  }
  // A descriptor of its own gives each reader a separate file position.
  int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorKind::kUnavailable, "can not open " + temp_path + ": " + std::strerror(errno));
  auto holder = std::make_shared<ReadFd>(fd);
  return ByteReader([holder](char* out, std::size_t len) -> Result<std::size_t> {
    while (true) {
      ssize_t n = ::read(holder->get(), out, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that interrupts the read before any data arrives only repeats it.
      if (errno != EINTR)
        return Error(ErrorKind::kUnavailable, std::string("can not read temporary file: ") + std::strerror(errno));
    }
  });
}

}  // namespace tovane

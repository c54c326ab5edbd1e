/*
 * Keeps each object as a regular file directly inside one folder, using POSIX calls. Operations
 * that take an object name first turn it into a path through PathOf, which refuses names that
 * could leave the folder or be mistaken for a temporary file. A put writes, syncs and renames in
 * that order, so the content is on disk before its name appears. The folder's path is the store's
 * only state, so calls share nothing in memory.
 */
#include "blob/disk/disk_blob_store.hpp"

#include "core/lines.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovane::dal {
namespace {

constexpr std::size_t kCopyBuffer = 256 << 10;

std::string ErrnoText(int err) { return std::strerror(err); }

Error IoError(std::string what, int err) {
  return Error(ErrorKind::kUnavailable, std::move(what) + ": " + ErrnoText(err));
}

// Owns one descriptor and closes it on every return path; -1 stands for none. It cannot be copied,
// since two owners would close the same number twice and could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows here).
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless Keep() was called.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A rename or unlink changes the folder, not the file, so it is sure to survive a crash only once
// the folder itself is synced.
Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError("can not open " + dir, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0) return IoError("can not sync " + dir, errno);
  return Ok();
}

// One write may take only part of the data: if 60 of 100 bytes go out, the next round starts at
// byte 60 with 40 left. An interrupted write is repeated with nothing advanced.
Status WriteAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError("can not write", errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Status CheckObjectName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return Error(ErrorKind::kInvalidArgument, "unsafe object name: " + std::string(why));
  };
  if (name.empty()) return refuse("empty");
  if (name == "." || name == "..") return refuse("dot name");
  if (name.size() > 255) return refuse("longer than 255 bytes");
  for (char c : name) {
    // Compared unsigned, because a signed char would make the bytes of non-ASCII UTF-8 text
    // negative and so below 0x20; as written they pass.
    auto u = static_cast<unsigned char>(c);
    if (c == '/') return refuse("contains '/'");
    if (u < 0x20 || u == 0x7f) return refuse("contains a control character");
  }
  // Without this an object could look like an unfinished put, and the next Open would delete it.
  if (name.starts_with(DiskBlobStore::kTempPrefix)) return refuse("reserved prefix");
  return Ok();
}

Result<std::unique_ptr<DiskBlobStore>> DiskBlobStore::Open(std::string dir) {
  if (dir.empty()) return Error(ErrorKind::kInvalidArgument, "blob folder not set");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ErrorKind::kUnavailable, "can not create " + dir + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return Error(ErrorKind::kInvalidArgument, dir + " is not a folder");
  // Creating and renaming entries needs both write and search permission on the folder.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return IoError("can not write to " + dir, errno);
  // Temporary files of puts that a crash interrupted.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) std::filesystem::remove(entry.path(), ec);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return std::unique_ptr<DiskBlobStore>(new DiskBlobStore(std::move(dir)));
}

Result<std::string> DiskBlobStore::PathOf(std::string_view name) const {
  if (Status st = CheckObjectName(name); !st.ok()) return st.error();
  return dir_ + "/" + std::string(name);
}

Status DiskBlobStore::PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader,
                              std::int64_t size) {
  auto path = PathOf(filename);
  if (!path.ok()) return path.error();
  if (size < 0) return Error(ErrorKind::kInvalidArgument, "negative size for " + filename);
  if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");

  // The temporary file lies in the same folder because rename cannot cross file systems. mkostemp
  // replaces the six X's in place, which gives concurrent puts separate files.
  std::string temp = dir_ + "/" + std::string(kTempPrefix) + "XXXXXX";
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return IoError("can not create a temporary file in " + dir_, errno);
  Fd fd(raw);
  TempGuard guard(temp);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return Error("can not start the content digest");

  // Memory stays bounded whatever the size: a 10-byte object gets an 11-byte buffer, a 1 MiB
  // object one of 262145 bytes.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(size, kCopyBuffer)) + 1);
  std::int64_t left = size;
  while (left > 0) {
    if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto got = reader(buf.data(), want);
    if (!got.ok()) return got.error();
    // The reader ended early. An older object of this name is untouched, because the rename has
    // not happened yet.
    if (*got == 0)
      return Error(ErrorKind::kInvalidArgument, "short content for " + filename + ": " + std::to_string(size - left) +
                                                    " of " + std::to_string(size) + " bytes");
    std::size_t n = std::min(*got, want);
    if (Status st = WriteAll(fd.get(), buf.data(), n); !st.ok()) return st;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  // mkostemp creates the file for its owner alone; the wider mode is set before the file gets its
  // final name.
  if (::fchmod(fd.get(), 0644) != 0) return IoError("can not set the mode of " + temp, errno);
  // This must come before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return IoError("can not sync " + temp, errno);
  if (fd.Close() != 0) return IoError("can not close " + temp, errno);
  if (::rename(temp.c_str(), path->c_str()) != 0) return IoError("can not rename into " + *path, errno);
  // The temporary name is gone, so nothing is left to unlink. From here on the object is replaced,
  // even when the folder sync below returns an error.
  guard.Keep();
  if (Status st = SyncDir(dir_); !st.ok()) return st;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);
  std::string etag;
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits per byte, high half first: 0xa7 becomes "a7".
  for (unsigned int i = 0; i < digest_len; ++i) {
    etag.push_back(kHex[digest[i] >> 4]);
    etag.push_back(kHex[digest[i] & 15]);
  }
  lines::Write("{" + std::string(kBucket) + " " + filename + " " + etag + " " + std::to_string(size) + " " + *path +
               "}");
  return Ok();
}

Status DiskBlobStore::DeleteFile(const Context& ctx, const std::string& id) {
  auto path = PathOf(id);
  if (!path.ok()) return path.error();
  if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");
  if (::unlink(path->c_str()) != 0) {
    // Nothing was changed, so the folder needs no sync.
    if (errno == ENOENT) return Ok();
    return IoError("can not remove " + *path, errno);
  }
  return SyncDir(dir_);
}

Result<BlobReader> DiskBlobStore::OpenFile(const Context& ctx, const std::string& name) {
  auto path = PathOf(name);
  // PutFile refuses such a name, so no object can have been stored under it: it counts as missing,
  // not as a bad argument.
  if (!path.ok()) return Error(ErrorKind::kNotFound, path.error().message);
  if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");
  int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return Error(ErrorKind::kNotFound, "no object " + name);
    return IoError("can not open " + *path, errno);
  }
  // Copies of the reader share this descriptor and its position; the file is closed when the last
  // copy goes.
  auto fd = std::make_shared<Fd>(raw);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError("can not read the size of " + *path, errno);
  // Opening a folder read-only succeeds, so the type has to be checked here.
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kNotFound, "no object " + name);
  BlobReader out;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.read = [fd, ctx, where = *path](char* buf, std::size_t len) -> Result<std::size_t> {
    if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");
    for (;;) {
      ssize_t n = ::read(fd->get(), buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return IoError("can not read " + where, errno);
    }
  };
  return out;
}

Result<std::vector<StoredObject>> DiskBlobStore::ListFiles(const Context& ctx) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), &::closedir);
  if (!dir) return IoError("can not list " + dir_, errno);
  std::vector<StoredObject> out;
  for (;;) {
    if (ctx.Done()) return Error(ErrorKind::kCanceled, "context canceled");
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before the call.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return IoError("can not list " + dir_, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (!CheckObjectName(name).ok()) continue;  // ".", "..", partial files
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return IoError("can not stat " + dir_ + "/" + std::string(name), errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.push_back(StoredObject{std::string(name),
                               std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
  }
  return out;
}

}  // namespace tovane::dal

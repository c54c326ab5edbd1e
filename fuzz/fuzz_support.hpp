// What the fuzz targets share: how a broken invariant is reported (abort, so
// libFuzzer keeps the input) and the temporary folders they spool into.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tovane::fuzzing {

// An invariant of input `in` broke; `out` is what the code made of it.
[[noreturn]] inline void Broken(const char* what, std::string_view in, const std::string& out = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  in:  %.*s\n  out: %s\n", what, static_cast<int>(in.size()), in.data(),
               out.c_str());
  std::abort();
}

// An invariant broke; `detail` says how.
[[noreturn]] inline void BrokenWith(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// A fresh folder /tmp/<prefix>-XXXXXX for the run.
inline std::string MakeTempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!::mkdtemp(t.data())) BrokenWith("can not create a temporary folder", t);
  return t;
}

// The entries of `dir` other than "." and "..".
inline std::size_t FilesIn(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace tovane::fuzzing

// The files of web/ as the build embedded them.
#pragma once

#include <cstddef>
#include <vector>

namespace tovane::webapp {

struct File {
  const char* name;  // "index.html", "widget.js", ...
  const char* type;  // the Content-Type to answer with
  const unsigned char* data;
  std::size_t size;
};

const std::vector<File>& Files();

}  // namespace tovane::webapp

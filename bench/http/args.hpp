// The command line of the two benchmark servers: options of the form
// --name=value.
#pragma once

#include <string>
#include <string_view>

namespace bench_http {

// The value of option `name` (e.g. "--port"), or `fallback` when absent.
inline std::string Arg(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, name.size()) == name && a.size() > name.size() && a[name.size()] == '=')
      return std::string(a.substr(name.size() + 1));
  }
  return fallback;
}

}  // namespace bench_http

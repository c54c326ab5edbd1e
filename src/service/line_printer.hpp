// The service's diagnostic line writer, shared by its units.
#pragma once

#include <functional>
#include <string>

namespace tovane::service {

// Writes one diagnostic line (without its line feed). Must be safe from any
// thread; the default writes the line and a line feed to standard output in
// one piece.
using LinePrinter = std::function<void(const std::string& line)>;

}  // namespace tovane::service

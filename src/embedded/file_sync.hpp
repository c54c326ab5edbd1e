// Flushing a file the embedded database writes to disk from a thread of its
// own: the group writer commits to the write-ahead log without waiting for
// the disk, and its flush thread flushes the log once for every commit made
// since the last flush (group_writer.hpp); the search index flushes its own
// file's log only before the writer may act on a run (search_index.hpp).
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"

namespace tovane::embedded {

// A function that makes everything written to `path` so far durable
// (fdatasync). The file is opened now (it must exist) and its folder's entry
// for it is flushed once, so a new file survives a power cut too.
Result<std::function<Status()>> FileSyncer(const std::string& path);

}  // namespace tovane::embedded

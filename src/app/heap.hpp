// The process heap's policy (glibc malloc).
//
// By default glibc gives freed memory back to the kernel from inside free()
// whenever the top of a heap grows past a threshold it keeps adjusting, so a
// thread that frees after every request ends up returning a few pages per
// request: one madvise each, a TLB flush sent to every CPU that runs one of
// the process's threads. ConfigureHeap() fixes the thresholds so that free()
// never does that; TrimHeap(), called every few seconds by the process,
// returns what a burst of connections (or a storm of clients that come and
// vanish) left free, once, outside every request.
#pragma once

namespace tovane::app {

// Once, at start, before the threads.
void ConfigureHeap();
// Gives the free memory of every arena back to the kernel. Any thread.
void TrimHeap();

}  // namespace tovane::app

// The host's worker threads, shared by its world operations and by every command.
#pragma once

#include <cstdint>
#include <functional>

namespace vmx::host {

// Runs body(task) once for every task in [0, tasks) on at most `threads` threads, the
// calling thread among them (task 0 is always the caller's), and returns when all have run. Several callers may run at once;
// they share one pool of workers started on first use.
void ParallelFor(int64_t tasks, int threads, const std::function<void(int64_t task)>& body);

// Ends the shared workers: joined before this returns, or, while a ParallelFor still uses
// them, when it returns. The next ParallelFor starts a new pool. For a library that must leave
// no thread behind when it is finished with or unloaded.
void StopWorkers();

// A fill or copy of fewer bytes (written, plus read for a copy) stays on the calling thread:
// below it, waking workers cost more than they saved (BM_HostOp/FillThreshold, CopyThreshold).
// Within a render the output's lines sit in other cores' caches and one thread is slower than
// there: a 1080p output (8 MiB) took 0.6 to 0.9 ms to fill on one thread, 0.3 ms on the pool.
inline constexpr int64_t kParallelSweepBytes = int64_t{4} << 20;

// How many threads an operation over `units` items of work should use: `setting` when it is
// positive, else one per `unitsPerThread` items up to the machine's hardware threads.
int ThreadsFor(int setting, int64_t units, int64_t unitsPerThread);

}  // namespace vmx::host

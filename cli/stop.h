// Ending a run early. SIGINT and SIGTERM ask the run to stop: no frame is started after that,
// frames under way are abandoned, and every temporary file of ours is removed, by the signal
// handler itself (so that nothing is left even if the run cannot come back) and again by the
// writer that owns it. A second signal ends the process at once. SIGPIPE is ignored: a closed
// pipe is a write error (EPIPE) like any other.
#pragma once

#include <atomic>
#include <cstdint>

namespace vmx::renderer {

void InstallSignalHandlers();

bool StopRequested();
// True from the first signal on: the host reads it at every line of every frame under way.
const std::atomic<bool>* StopFlag();
int StopSignal();  // the signal that asked, or 0
// The run has said it stopped: a further signal no longer ends it at once (or says so again).
void StopReported();

// The number of frames of the run, for the line a second signal prints.
void SetFramesPlanned(uint64_t count);
// Outputs completed (renamed into place or written to their device) so far.
void CountOutputWritten();
uint64_t OutputsWritten();

// Temporary files the handler removes. Register a file right after creating it; Claim takes it
// back before renaming or removing it, and fails once the handler has removed it. Unregister
// a claimed slot when done with it. Slot -1 (the table was full) claims and unregisters fine:
// its writer alone removes it.
int RegisterTemporary(const char* path);
bool ClaimTemporary(int slot);
void UnregisterTemporary(int slot);

}  // namespace vmx::renderer

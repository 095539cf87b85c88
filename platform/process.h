// The running process: who and where it is, its environment and arguments, and how it stops
// on Ctrl+C.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vmx::platform {

uint32_t ProcessId();
// Whether no process of that id runs on this machine.
bool ProcessGone(uint32_t pid);
uint32_t EffectiveUser();
std::string HostName();
// Differs after every boot of the machine.
std::string BootId();

// The running program's own file; empty, with *error set when asked for, when the system does
// not tell (no /proc in a chroot, a container or a sandbox).
std::filesystem::path ProgramFile(std::error_code* error = nullptr);
// The name the program was started by, without folder (or, on Windows, extension).
std::string ProgramName();

// UTF-8 on both sides.
std::optional<std::string> Environment(const char* name);
int SetEnvironment(const char* name, const std::string& value);
int UnsetEnvironment(const char* name);
// The command line's arguments in UTF-8 (on Windows, from the wide command line).
std::vector<std::string> Arguments(int argc, char** argv);

// Called, at most once at a time, when the user asks the program to stop: SIGINT and SIGTERM,
// or Ctrl+C (as SIGINT) and Ctrl+Break or the console closing (as SIGTERM). It runs in a signal
// handler or on a thread of its own, and may use only atomics and the Now calls below. SIGPIPE
// is ignored: a closed pipe is a write error like any other.
using StopHandler = void (*)(int signal);
void InstallStopHandler(StopHandler handler);
void RemoveFileNow(const char* utf8Path);
void WriteStandardErrorNow(const char* text, size_t length);
[[noreturn]] void ExitNow(int code);

// Child processes, for the tests. A child's standard input comes from the file input (empty:
// the null device) and its standard output and error go to the files output and error, made
// anew; environment: "NAME=value" entries, or this process's own when null. Returns an id, or
// -1 with errno set.
struct ChildStreams {
    std::filesystem::path input, output, error;
};
int64_t StartChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ChildStreams& streams, const std::vector<std::string>* environment);
// The exit code, or 128 + the signal that ended it.
int WaitChild(int64_t child);
// The child's process id, as the child itself would tell it.
uint32_t ChildId(int64_t child);
// Ends the child at once, as a crash or the task manager would: SIGKILL, TerminateProcess.
int KillChild(int64_t child);
// A new empty folder under the system's temporary folder, its name starting with prefix.
std::filesystem::path MakeTemporaryFolder(const std::string& prefix);
// Whether file is there and may be run.
bool IsExecutable(const std::filesystem::path& file);
// The threads the process has now.
size_t ThreadCount();
// Keeps SIGPIPE from this thread: a write to a pipe whose reader has gone fails instead.
void BlockBrokenPipeOnThisThread();

}  // namespace vmx::platform

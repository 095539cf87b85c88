// vmx-render as a child process with its standard streams set as a test needs them (a file, a
// pipe, a device, closed), for tests that signal it, read its output as it comes, or watch
// what it leaves in a folder while it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vmx::testing {

struct Launch {
    std::vector<std::string> args;  // after the program's name
    // What the child's standard output and error are: a file's path (truncated), or one of:
    std::string out, err;
    static constexpr const char* kClosed = "<closed>";
    int outFd = -1, errFd = -1;  // when >= 0: this descriptor of ours, instead of the path
    mode_t umask = 022;
    std::vector<std::string> environment = {};  // NAME=value, added to the test's own
};

struct Ended {
    bool exited = false;  // false: ended by a signal
    int code = -1;        // the exit code, or the signal
};

pid_t Start(const Launch& launch);  // throws on failure
Ended Wait(pid_t pid);

// A file's contents as text ("" when missing).
std::string TextOf(const std::filesystem::path& file);

// Entries of a folder, sorted by name.
std::vector<std::string> Names(const std::filesystem::path& folder);

// Waits, polling, until the condition holds; false after a minute.
template <typename Condition>
bool Eventually(Condition condition);

}  // namespace vmx::testing

#include <chrono>
#include <thread>

template <typename Condition>
bool vmx::testing::Eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

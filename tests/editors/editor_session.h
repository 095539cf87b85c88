// Running a real video editor the way a user's desktop would, without a screen: a private
// X server (Xvfb), an environment of the test's choosing, the editor's log in a file, and a
// guaranteed end (its whole process group is killed), so a hung editor cannot hang ctest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"

namespace vmx::testing {

// A process started in its own process group with standard output and error in one file.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          const std::filesystem::path& output, int passFd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running();
    // SIGTERM to the group, then SIGKILL to whatever is left of it after a grace period.
    void Stop();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A private X server on a display number it chose itself (so parallel tests never collide).
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const std::filesystem::path& log);
    const std::string& Name() const { return name_; }  // e.g. ":7"

  private:
    std::optional<Child> server_;
    std::string name_;
};

// A private D-Bus session bus, for editors that want one and for calls into them.
class SessionBus {
  public:
    explicit SessionBus(const std::filesystem::path& folder);
    const std::string& Address() const { return address_; }  // DBUS_SESSION_BUS_ADDRESS

  private:
    std::optional<Child> daemon_;
    std::string address_;
};

// Runs a program to its end (at most `limit`) and returns its output.
std::string RunToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& output, std::chrono::seconds limit);

// Waits until the file holds `text` (at or after byte `from`) or the time is up; stops early
// when the child has ended.
bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit,
                 Child& child, size_t from = 0);
std::string ReadText(const std::filesystem::path& file);
// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

// The current environment with these entries replaced (an empty value removes the entry).
std::map<std::string, std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

}  // namespace vmx::testing

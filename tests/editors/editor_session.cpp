#include "tests/editors/editor_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vmx::testing {
namespace {

// The first line a child writes to the pipe that is its descriptor 3.
std::string FirstLine(int readEnd) {
    std::string line;
    char c = 0;
    while (::read(readEnd, &c, 1) == 1 && c != '\n') line += c;
    ::close(readEnd);
    return line;
}

}  // namespace

std::map<std::string, std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value.empty()) {
            environment.erase(key);
        } else {
            environment[key] = value;
        }
    }
    return environment;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             const std::filesystem::path& output, int passFd) {
    std::vector<std::string> args = argv, entries;
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    std::vector<char*> argPointers, envPointers;
    for (std::string& a : args) argPointers.push_back(a.data());
    argPointers.push_back(nullptr);
    for (std::string& e : entries) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group: Stop() reaches the editor's helpers (dbus-daemon, kioslaves) too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        posix_spawn(&pid_, argPointers[0], &actions, &attributes, argPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
    Stop();
}

bool Child::Running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void Child::Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Whatever ignored SIGTERM, and any member of the group the leader left behind.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    pid_ = -1;
}

VirtualDisplay::VirtualDisplay(const std::filesystem::path& log) {
    const std::optional<std::filesystem::path> xvfb = FindOnPath("Xvfb");
    if (!xvfb) throw std::runtime_error("Xvfb is not installed (package xvfb; run scripts/install-test-deps)");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    // -displayfd: the server picks a free display and writes its number once it accepts clients.
    server_.emplace(std::vector<std::string>{xvfb->string(), "-displayfd", "3", "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                    EnvironmentWith({}), log, fds[1]);
    ::close(fds[1]);
    const std::string number = FirstLine(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + ReadText(log));
    name_ = ":" + number;
}

SessionBus::SessionBus(const std::filesystem::path& folder) {
    const std::optional<std::filesystem::path> daemon = FindOnPath("dbus-daemon");
    if (!daemon) throw std::runtime_error("dbus-daemon is not installed (run scripts/install-test-deps)");
    std::filesystem::create_directories(folder);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    daemon_.emplace(std::vector<std::string>{daemon->string(), "--session", "--nofork", "--nopidfile",
                                             "--address=unix:dir=" + folder.string(), "--print-address=3"},
                    EnvironmentWith({}), folder / "dbus.log", fds[1]);
    ::close(fds[1]);
    address_ = FirstLine(fds[0]);
    if (address_.empty())
        throw std::runtime_error("dbus-daemon did not start: " + ReadText(folder / "dbus.log"));
}

std::string RunToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& output, std::chrono::seconds limit) {
    std::filesystem::remove(output);
    Child child(argv, environment, output);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (child.Running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.Stop();
    return ReadText(output);
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit,
                 Child& child, size_t from) {
    const auto holds = [&] {
        const std::string now = ReadText(file);
        return now.size() > from && now.find(text, from) != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (holds()) return true;
        if (!child.Running()) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace vmx::testing

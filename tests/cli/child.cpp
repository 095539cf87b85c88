/*
 * Runs the renderer as a separate process and reads back what it leaves on disk. Start prepares
 * all memory before the fork, then returns the pid without waiting for the child to finish. The
 * caller passes that pid to Wait once, and can use TextOf and Names meanwhile to look at partial
 * output.
 */
#include "tests/cli/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vmx::testing {
namespace {

// In the child, between fork and exec: system calls only.
void Place(int target, const std::string& path, int fd) {
    // A descriptor wins over a path; with neither, the child keeps the stream it inherited.
    if (fd >= 0) {
        ::dup2(fd, target);
    } else if (path == Launch::kClosed) {
        ::close(target);
    } else if (!path.empty()) {
        const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(opened, target);
        ::close(opened);
    }
}

}  // namespace

pid_t Start(const Launch& launch) {
    std::vector<std::string> argv{VMX_RENDER_PROGRAM};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> pointers;
    // Taken only once argv is complete, since growing it would move the strings and leave these
    // pointers dangling.
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<std::string> environment = launch.environment;
    std::vector<char*> variables;
    for (std::string& v : environment) variables.push_back(v.data());
    // Inherited variables go last, so a first-match lookup finds the launch's value of a duplicate
    // name.
    for (char** v = environ; *v != nullptr; ++v) variables.push_back(*v);
    variables.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        Place(1, launch.out, launch.outFd);
        Place(2, launch.err, launch.errFd);
        // Must follow both Place calls, which still need outFd and errFd. A leftover pipe end
        // would keep its reader from seeing end of file.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::umask(launch.umask);
        ::execve(pointers[0], pointers.data(), variables.data());
        ::_exit(127);
    }
    return pid;
}

Ended Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A failed execve shows up here as exited with code 127.
    return WIFEXITED(status) ? Ended{true, WEXITSTATUS(status)} : Ended{false, WTERMSIG(status)};
}

std::string TextOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vmx::testing

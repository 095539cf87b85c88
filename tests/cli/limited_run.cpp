/*
 * Starts a program with fork and exec, its standard input taken from a file, its output dropped
 * and its errors kept in a file, and gathers how it ended. pid_ is the shared state: positive from
 * the fork until Wait reaps the child, -1 afterwards, so Kill and the destructor can follow an
 * earlier Wait without signalling a pid that is no longer the child's. RunRender joins the start
 * and the wait for vmx-render.
 */
#include "tests/cli/limited_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vmx::testing {

Child::Child(const std::vector<std::string>& args, const ChildSetup& setup,
             const std::filesystem::path& errFile)
    : errFile_(errFile) {
    // The argument copies and path strings are built before the fork, because allocating memory in
    // the child is not async-signal-safe.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string input = setup.standardInput.string(), err = errFile.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || errors < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(errors, 2);
        if (setup.addressSpace && kPlainMemory) {
            const rlimit limit{*setup.addressSpace, *setup.addressSpace};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0) Kill();
}

bool Child::Running() const {
    // waitid leaves si_pid at 0 while the child runs, and WNOWAIT keeps an ended child unreaped,
    // so a later Wait can still collect its status.
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

ChildEnd Child::Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return Wait();
}

ChildEnd Child::Wait() {
    ChildEnd end;
    if (pid_ <= 0) return end;
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.peakResidentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    std::ifstream in(errFile_);
    end.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return end;
}

ChildEnd RunRender(const std::vector<std::string>& args, const ChildSetup& setup,
                   const std::filesystem::path& errFile) {
    std::vector<std::string> argv{VMX_RENDER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, setup, errFile).Wait();
}

}  // namespace vmx::testing

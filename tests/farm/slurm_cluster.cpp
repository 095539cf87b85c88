#include "tests/farm/slurm_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vmx::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    if (const std::optional<std::filesystem::path> found = FindOnPath(program)) return *found;
    throw std::runtime_error(program +
                             " is not on PATH (scripts/install-test-deps installs slurm-wlm and munge)");
}

std::string TextOfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t seen = 0; at > 0 && seen <= lines;) {
        if (text[--at] == '\n') ++seen;
    }
    return at == 0 ? text : text.substr(at + 1);
}

// Two ports nobody listens on now: both are held until both are known, so they differ.
std::pair<int, int> FreePorts() {
    int sockets[2] = {-1, -1}, ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        sockets[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (sockets[i] < 0 ||
            ::bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(errno));
        ports[i] = ntohs(address.sin_port);
    }
    ::close(sockets[0]);
    ::close(sockets[1]);
    return {ports[0], ports[1]};
}

std::string ShortHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("gethostname failed");
    std::string host = name;
    return host.substr(0, host.find('.'));
}

// This process's environment without any Slurm settings of its own (a test run inside a job
// must not submit into that job's cluster), plus `extra`.
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("SLURM_", 0) == 0 || text.rfind("SBATCH_", 0) == 0 || text.rfind("SQUEUE_", 0) == 0)
            continue;
        entries.push_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// scontrol -o prints KEY=VALUE fields separated by spaces.
std::string Field(const std::string& record, const std::string& key) {
    const std::string marker = " " + key + "=";
    // Found in " " + record at `at`: the value starts at at + marker.size() - 1 in record.
    const size_t at = (" " + record).find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size() - 1;
    return record.substr(start, record.find_first_of(" \n", start) - start);
}

// One line per record, but a job's command line may hold newlines of its own: a record starts
// at a line that starts with JobId=.
std::vector<std::string> Records(const std::string& text) {
    std::vector<std::string> records;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("JobId=", 0) == 0 || records.empty()) {
            records.push_back(line);
        } else {
            records.back() += "\n" + line;
        }
    }
    return records;
}

bool Settled(const std::string& state) {
    for (const char* busy : {"PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED", "REQUEUED",
                             "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT"}) {
        if (state == busy) return false;
    }
    return !state.empty();
}

}  // namespace

SlurmCluster::SlurmCluster(const std::filesystem::path& dir) : dir_(dir), conf_(dir / "slurm.conf") {
    for (const char* folder : {"munge", "state", "spool", "log"})
        std::filesystem::create_directories(dir_ / folder);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir_ / "munge", std::filesystem::perms::owner_all);
    const std::filesystem::path socket = dir_ / "munge" / "munge.socket";

    // From here on a failure must stop what was started: the destructor does not run for a
    // constructor that throws.
    try {
        const RunResult key =
            RunProgram(FindProgram("mungekey").string(),
                       {"--create", "--keyfile", (dir_ / "munge" / "munge.key").string()}, dir_);
        if (key.exitCode != 0) throw std::runtime_error("mungekey failed: " + key.err);
        Start("munged",
              {FindProgram("munged").string(), "--foreground", "--force", "--socket=" + socket.string(),
               "--key-file=" + (dir_ / "munge" / "munge.key").string(),
               "--log-file=" + (dir_ / "log" / "munged.log").string(),
               "--pid-file=" + (dir_ / "munge" / "munged.pid").string(),
               "--seed-file=" + (dir_ / "munge" / "munged.seed").string()});
        const auto until = std::chrono::steady_clock::now() + kLoadedMachineLimit;
        while (!std::filesystem::exists(socket)) {
            CheckAlive();
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("munged made no socket in " +
                                         std::to_string(kLoadedMachineLimit.count()) + " s");
            std::this_thread::sleep_for(20ms);
        }

        const auto [controllerPort, nodePort] = FreePorts();
        const std::string host = ShortHostName();
        const unsigned cpus = std::max(4u, std::thread::hardware_concurrency());
        const auto path = [&](const std::string& name) { return (dir_ / name).string(); };
        std::ofstream conf(conf_);
        conf << "ClusterName=vmxfarm\n"
             << "SlurmctldHost=" << host << "(127.0.0.1)\n"
             << "SlurmctldPort=" << controllerPort << "\n"
             << "SlurmdPort=" << nodePort << "\n"
             << "SlurmUser=root\nSlurmdUser=root\n"
             << "AuthType=auth/munge\nCredType=cred/munge\n"
             << "AuthInfo=socket=" << socket.string() << "\n"
             << "StateSaveLocation=" << path("state") << "\n"
             << "SlurmdSpoolDir=" << path("spool") << "\n"
             << "SlurmctldPidFile=" << path("slurmctld.pid") << "\n"
             << "SlurmdPidFile=" << path("slurmd.pid") << "\n"
             << "SlurmctldLogFile=" << path("log/slurmctld.log") << "\n"
             << "SlurmdLogFile=" << path("log/slurmd.log") << "\n"
             << "PlugStackConfig=" << path("plugstack.conf")
             << "\n"
             // Only what a bare machine without cgroups or a database can do.
             << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
             << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
             << "JobCompType=jobcomp/none\nMpiDefault=none\nMailProg=/bin/true\n"
             << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
             << "SlurmdParameters=config_overrides\nReturnToService=2\n"
             // A cancelled task gets SIGTERM, then SIGKILL this many seconds later.
             << "KillWait=10\nMinJobAge=600\n"
             << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
             << "PartitionName=" << kPartition << " Nodes=" << host
             << " Default=NO MaxTime=INFINITE State=UP\n";
        conf.close();
        std::ofstream(dir_ / "plugstack.conf").close();
        if (!conf) throw std::runtime_error("cannot write " + conf_.string());

        Start("slurmctld", {FindProgram("slurmctld").string(), "-D", "-f", conf_.string()});
        Start("slurmd", {FindProgram("slurmd").string(), "-D", "-f", conf_.string()});
        WaitUntilIdle();
    } catch (const std::exception& error) {
        const std::string logs = Logs();
        Stop();
        KillStrays();
        throw std::runtime_error(std::string("the Slurm cluster did not start: ") + error.what() + "\n" +
                                 logs);
    }
}

SlurmCluster::~SlurmCluster() {
    CancelJobs();
    Stop();
    KillStrays();
}

void SlurmCluster::Start(const std::string& name, const std::vector<std::string>& argv) {
    const std::filesystem::path log = dir_ / "log" / (name + ".out");
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers = Pointers(args);
    std::vector<std::string> environment = CleanEnvironment({"SLURM_CONF=" + conf_.string()});
    std::vector<char*> envPointers = Pointers(environment);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork for " + name);
    if (pid == 0) {
        // A test that dies without its destructors takes the daemons with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve(argPointers[0], argPointers.data(), envPointers.data());
        ::_exit(127);
    }
    daemons_.push_back(Daemon{name, pid, log});
}

void SlurmCluster::CheckAlive() {
    for (Daemon& daemon : daemons_) {
        int status = 0;
        if (daemon.pid > 0 && ::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) {
            daemon.pid = -1;
            throw std::runtime_error(daemon.name + " ended (" +
                                     (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                        : "signal " + std::to_string(WTERMSIG(status))) +
                                     ")");
        }
    }
}

void SlurmCluster::WaitUntilIdle() {
    const auto until = std::chrono::steady_clock::now() + kLoadedMachineLimit;
    std::string state;
    for (;;) {
        CheckAlive();
        const RunResult sinfo = Run("sinfo", {"--noheader", "--Node", "--format=%T"}, dir_);
        state = sinfo.out + sinfo.err;
        if (sinfo.exitCode == 0 && sinfo.out == "idle\n") return;
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the node is not idle after " + std::to_string(kLoadedMachineLimit.count()) +
                                     " s; sinfo says: " + state);
        std::this_thread::sleep_for(100ms);
    }
}

RunResult SlurmCluster::Run(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& workDir,
                            const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{FindProgram(program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argPointers = Pointers(argv);
    std::vector<std::string> more = extra;
    more.push_back("SLURM_CONF=" + conf_.string());
    std::vector<std::string> environment = CleanEnvironment(more);
    std::vector<char*> envPointers = Pointers(environment);
    const std::string outFile = (dir_ / ".run-stdout").string(), errFile = (dir_ / ".run-stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argPointers[0], &actions, nullptr, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = TextOfFile(outFile);
    result.err = TextOfFile(errFile);
    return result;
}

std::string SlurmCluster::JobRecord(const std::string& jobId) const {
    const RunResult shown = Run("scontrol", {"--oneliner", "show", "job", jobId}, dir_);
    return shown.exitCode == 0 ? shown.out : "";
}

std::map<int, TaskEnd> SlurmCluster::WaitForArray(const std::string& jobId,
                                                  std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string record;
    for (;;) {
        record = JobRecord(jobId);
        std::map<int, TaskEnd> tasks;
        bool settled = !record.empty();
        for (const std::string& line : Records(record)) {
            if (!settled) break;
            const std::string task = Field(line, "ArrayTaskId");
            const std::string state = Field(line, "JobState");
            // A record for several tasks ("2-4") is the part of the array still pending.
            settled =
                !task.empty() && task.find_first_not_of("0123456789") == std::string::npos && Settled(state);
            if (settled) tasks[std::stoi(task)] = TaskEnd{state, Field(line, "ExitCode")};
        }
        if (settled) return tasks;
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error("job " + jobId + " has not ended after " +
                                     std::to_string(limit.count()) + " s:\n" + record + Logs());
        }
        std::this_thread::sleep_for(100ms);
    }
}

std::string SlurmCluster::Logs() const {
    std::string text;
    for (const char* name :
         {"munged.log", "munged.out", "slurmctld.log", "slurmctld.out", "slurmd.log", "slurmd.out"}) {
        const std::filesystem::path file = dir_ / "log" / name;
        if (std::filesystem::exists(file)) text += "--- " + file.string() + "\n" + Tail(TextOfFile(file), 40);
    }
    return text;
}

void SlurmCluster::CancelJobs() noexcept {
    try {
        Run("scancel", {"--quiet", "--partition", kPartition}, dir_);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            const RunResult queue = Run("squeue", {"--noheader"}, dir_);
            if (queue.exitCode != 0 || queue.out.empty()) return;
            std::this_thread::sleep_for(100ms);
        }
    } catch (const std::exception&) {
        // Stopping the daemons and the strays below still ends everything.
    }
}

void SlurmCluster::Stop() noexcept {
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        if (daemon->pid <= 0) continue;
        ::kill(daemon->pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(daemon->pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(daemon->pid, SIGKILL);
                ::waitpid(daemon->pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        daemon->pid = -1;
    }
}

std::vector<pid_t> ProcessesCarrying(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::stringstream entries(TextOfFile(process.path() / "environ"));
        for (std::string variable; std::getline(entries, variable, '\0');) {
            if (variable == entry) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

// Job steps outlive slurmd; whatever still carries this cluster's SLURM_CONF was started by it.
void SlurmCluster::KillStrays() noexcept {
    try {
        for (const pid_t pid : ProcessesCarrying(Marker()))
            if (pid != ::getpid()) ::kill(pid, SIGKILL);
    } catch (const std::exception&) {
        // A process that went while it was read.
    }
}

}  // namespace vmx::testing

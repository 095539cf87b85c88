// A one-node Slurm cluster on this machine, for tests that submit real job arrays: munged with
// its own key and socket, slurmctld and slurmd on free ports with a generated slurm.conf, every
// state, spool, log and pid file in one folder. The daemons are this process's children and are
// stopped, with every job, when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"

namespace vmx::testing {

// How one task of an array ended, from the controller's record.
struct TaskEnd {
    std::string state;     // COMPLETED, CANCELLED, FAILED ...
    std::string exitCode;  // "code:signal", e.g. 0:0
};

// How long one step (a daemon's start, an array's run) may take on a loaded machine. Every
// wait is for the event itself; the limit only ends one that would otherwise never end.
inline constexpr std::chrono::seconds kLoadedMachineLimit{240};

// Live processes whose environment holds this NAME=value entry.
std::vector<pid_t> ProcessesCarrying(const std::string& entry);

class SlurmCluster {
  public:
    // The partition jobs must name: it is not the default, so a dropped --partition shows.
    static constexpr const char* kPartition = "render";

    // Starts the daemons in `dir` and waits until the node is idle; throws std::runtime_error
    // with the daemons' logs when that does not happen.
    explicit SlurmCluster(const std::filesystem::path& dir);
    ~SlurmCluster();
    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    // A program (on PATH, or a path) run in `workDir` against this cluster: SLURM_CONF set,
    // `extra` NAME=value entries added to this process's environment. A missing program throws.
    RunResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& workDir, const std::vector<std::string>& extra = {}) const;

    // Every task of the array once none is pending or running, by task index; throws, with the
    // logs, when that takes longer than `limit`.
    std::map<int, TaskEnd> WaitForArray(const std::string& jobId, std::chrono::seconds limit) const;
    // The controller's current record of the job (scontrol's one line per task).
    std::string JobRecord(const std::string& jobId) const;

    // The daemons' logs, for failure messages.
    std::string Logs() const;

    // Every daemon, job step and task of this cluster carries this NAME=value.
    std::string Marker() const { return "SLURM_CONF=" + conf_.string(); }

  private:
    struct Daemon {
        std::string name;
        pid_t pid = -1;
        std::filesystem::path log;
    };

    void Start(const std::string& name, const std::vector<std::string>& argv);
    void WaitUntilIdle();
    void CheckAlive();
    void CancelJobs() noexcept;
    void Stop() noexcept;
    void KillStrays() noexcept;

    std::filesystem::path dir_, conf_;
    std::vector<Daemon> daemons_;  // in start order; stopped in reverse
};

}  // namespace vmx::testing

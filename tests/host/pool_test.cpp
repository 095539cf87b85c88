// The host's workers: every task once, across stops of the pool, and a process that has
// finished its renders costs no processor time while it idles.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/parallel.h"

namespace vmx::host {
namespace {

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time the whole process takes while this thread sleeps for `wall`.
double ProcessSecondsOver(std::chrono::milliseconds wall) {
    const double before = ProcessSeconds();
    std::this_thread::sleep_for(wall);
    return ProcessSeconds() - before;
}

// Every task exactly once, on as many threads as the machine has.
void RunAndCount(int64_t tasks) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
    ParallelFor(tasks, 64, [&](int64_t task) { runs[static_cast<size_t>(task)].fetch_add(1); });
    for (int64_t task = 0; task < tasks; ++task) ASSERT_EQ(runs[static_cast<size_t>(task)].load(), 1) << task;
}

TEST(Workers, EveryTaskRunsOnceAcrossStops) {
    RunAndCount(1000);
    for (int round = 0; round < 50; ++round) RunAndCount(1 + round * 37);
    StopWorkers();
    RunAndCount(300);
    RunAndCount(777);
}

// Workers that have run many jobs sleep once there is no more: an idle process takes next to
// no processor time.
TEST(Workers, AnIdleProcessDoesNotSpinAfterItsRenders) {
    for (int round = 0; round < 20; ++round) {
        RunAndCount(4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(ProcessSecondsOver(std::chrono::milliseconds(1000)), 0.05);
    RunAndCount(4000);
    EXPECT_LT(ProcessSecondsOver(std::chrono::milliseconds(500)), 0.05);
}

}  // namespace
}  // namespace vmx::host

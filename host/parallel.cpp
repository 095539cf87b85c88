#include "host/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vmx::host {
namespace {

struct Job {
    const std::function<void(int64_t)>* body;
    int64_t tasks;
    int seats;  // workers that may still join, the caller not counted
    std::atomic<int64_t> next{0};
    int running = 0;  // workers inside the job; guarded by the pool's mutex
};

class Pool {
  public:
    Pool() {
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < hardware; ++i) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;  // fewer workers: the same results, later
            }
        }
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    void Run(Job& job) {
        // Read before the job is shared: the workers count its seats down under the mutex.
        const int seats = job.seats;
        if (seats > 0 && !workers_.empty()) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(&job);
            }
            // Waking a sleeper costs the caller several microseconds on some machines: a
            // small job wakes only the workers it can seat.
            if (seats >= static_cast<int>(workers_.size())) {
                wake_.notify_all();
            } else {
                for (int i = 0; i < seats; ++i) wake_.notify_one();
            }
        }
        (*job.body)(0);
        Drain(job);
        std::unique_lock lock(mutex_);
        // No worker may join once the caller has found the tasks all taken.
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
        done_.wait(lock, [&] { return job.running == 0; });
    }

  private:
    static void Drain(Job& job) {
        for (int64_t task = job.next.fetch_add(1); task < job.tasks; task = job.next.fetch_add(1))
            (*job.body)(task);
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job* job = jobs_.front();
            if (--job->seats <= 0) jobs_.pop_front();
            ++job->running;
            lock.unlock();
            Drain(*job);
            lock.lock();
            if (--job->running == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// Started on first use and stopped by StopWorkers; a caller inside Run keeps its pool alive.
std::mutex gPoolMutex;
std::shared_ptr<Pool> gPool;

std::shared_ptr<Pool> SharedPool() {
    std::lock_guard lock(gPoolMutex);
    if (gPool == nullptr) gPool = std::make_shared<Pool>();
    return gPool;
}

}  // namespace

void ParallelFor(int64_t tasks, int threads, const std::function<void(int64_t task)>& body) {
    if (tasks <= 0) return;
    if (threads <= 1 || tasks == 1) {
        for (int64_t task = 0; task < tasks; ++task) body(task);
        return;
    }
    Job job;
    job.body = &body;
    job.tasks = tasks;
    job.next.store(1);  // task 0 is the caller's
    job.seats = static_cast<int>(std::min<int64_t>(threads, tasks)) - 1;
    SharedPool()->Run(job);
}

void StopWorkers() {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(gPoolMutex);
        pool.swap(gPool);
    }
    // Joined here unless a ParallelFor still runs on it; then by that caller when it returns.
}

int ThreadsFor(int setting, int64_t units, int64_t unitsPerThread) {
    if (setting > 0) return setting;
    const auto hardware = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<int64_t>(units / std::max<int64_t>(unitsPerThread, 1), 1, hardware));
}

}  // namespace vmx::host

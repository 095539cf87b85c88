#include "host/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vmx::host {
namespace {

// Open KeepWorkersReady windows, over every pool.
std::atomic<int> gReadyWindows{0};

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

struct Job {
    const std::function<void(int64_t)>* body;
    int64_t tasks;
    int seats;  // workers that may still join, the caller not counted
    std::atomic<int64_t> next{0};
    int running = 0;  // workers inside the job; guarded by the pool's mutex
};

class Pool {
  public:
    Pool() : hardware_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {
        for (int i = 1; i < hardware_; ++i) {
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
            stopping_.store(true);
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
                queued_.store(static_cast<int>(jobs_.size()));
            }
            // Waking a sleeper costs the caller several microseconds on some machines: a
            // small job wakes only the workers it can seat, and none that waiting awake ones
            // will fill (should one of those leave meanwhile, the caller does its share).
            const int sleepers = seats - awake_.load();
            if (sleepers >= static_cast<int>(workers_.size())) {
                wake_.notify_all();
            } else {
                for (int i = 0; i < sleepers; ++i) wake_.notify_one();
            }
        }
        Drain(job);
        std::unique_lock lock(mutex_);
        // No worker may join once the caller has found the tasks all taken.
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
        queued_.store(static_cast<int>(jobs_.size()));
        done_.wait(lock, [&] { return job.running == 0; });
    }

  private:
    static void Drain(Job& job) {
        for (int64_t task = job.next.fetch_add(1); task < job.tasks; task = job.next.fetch_add(1))
            (*job.body)(task);
    }

    // Within a KeepWorkersReady window, waits for a job awake: a sleeping worker takes up to
    // milliseconds to come back after the plug-in's own single-threaded passes. Each window
    // keeps its share of the cores ready, its caller's among them (renders at once share the
    // machine as the renderer's jobs do), and none stays awake once the windows close.
    // True when it saw a job queued.
    bool WaitAwake() {
        const int windows = gReadyWindows.load(std::memory_order_relaxed);
        if (windows <= 0) return false;
        if (awake_.fetch_add(1) >= hardware_ / windows - 1) {
            awake_.fetch_sub(1);
            return false;
        }
        bool seen = false;
        constexpr int kSpinRounds = 2000;  // a short spin, then the core is yielded between looks
        // A look that comes this late means the worker was put off its core: another thread
        // wanted it, and a worker kept ready there would only slow that one down.
        constexpr auto kPutOff = std::chrono::microseconds(50);
        auto last = std::chrono::steady_clock::now();
        for (int round = 0;; round = std::min(round + 1, kSpinRounds)) {
            seen = queued_.load() > 0;
            if (seen || stopping_.load() || gReadyWindows.load(std::memory_order_relaxed) <= 0) break;
            if (round < kSpinRounds) {
                for (int i = 0; i < 8; ++i) Relax();
            } else {
                std::this_thread::yield();
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - last > kPutOff) break;
            last = now;
        }
        awake_.fetch_sub(1);
        return seen;
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (jobs_.empty() && !stopping_.load()) {
                lock.unlock();
                const bool seen = WaitAwake();
                lock.lock();
                // One awake that finds the job already taken waits awake again.
                if (!seen && jobs_.empty() && !stopping_.load()) wake_.wait(lock);
            }
            if (stopping_.load()) return;
            Job* job = jobs_.front();
            if (--job->seats <= 0) {
                jobs_.pop_front();
                queued_.store(static_cast<int>(jobs_.size()));
            }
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
    const int hardware_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queued_{0};  // jobs_.size(), for the workers that wait awake
    std::atomic<int> awake_{0};   // workers waiting awake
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

KeepWorkersReady::KeepWorkersReady() {
    gReadyWindows.fetch_add(1);
}

KeepWorkersReady::~KeepWorkersReady() {
    gReadyWindows.fetch_sub(1);
}

int ThreadsFor(int setting, int64_t units, int64_t unitsPerThread) {
    if (setting > 0) return setting;
    const auto hardware = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<int64_t>(units / std::max<int64_t>(unitsPerThread, 1), 1, hardware));
}

}  // namespace vmx::host

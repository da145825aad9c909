#include "watch/work_pool.h"

#include <sched.h>

#include <thread>
#include <vector>

namespace watch {

void WorkPool::add(std::function<void()> task, bool urgent) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : others_).push_back(std::move(task));
    }
    changed_.notify_one();
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !urgent_.empty() || !others_.empty() || running_ == 0; });
        std::deque<std::function<void()>>& queue = urgent_.empty() ? others_ : urgent_;
        if (queue.empty()) return;  // nothing left, and nothing running that could add more
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
        if (running_ == 0 && urgent_.empty() && others_.empty()) changed_.notify_all();
    }
}

void WorkPool::run(unsigned threads) {
    // The calling thread works alone while there is one task at a time: a
    // file the cache holds (a dlopen's library, the hundredth of a program)
    // costs no thread started. Helpers start once more than one is queued.
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t queued = urgent_.size() + others_.size();
        if (queued == 0) return;
        if (queued > 1 && threads > 1) break;
        std::deque<std::function<void()>>& queue = urgent_.empty() ? others_ : urgent_;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
    }
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { work(); });
    work();
    for (std::thread& t : helpers) t.join();
}

unsigned WorkPool::cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace watch

/*
 * The caller of run() and its helper threads all loop in work(), sharing two queues under one
 * mutex. Tasks added before run() only queue up; during it, add() may start helpers too. A loop
 * ends when both queues are empty and no task runs.
 */
#include "watch/work_pool.h"

#include <sched.h>

namespace watch {

void WorkPool::add(std::function<void()> task, bool urgent) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : others_).push_back(std::move(task));
        grow();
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
        // Unlocked, so that the task can itself call add(), which takes mutex_.
        lock.unlock();
        task();
        lock.lock();
        --running_;
        // Idle threads return only once running_ is 0; without this wake-up join() could hang.
        if (running_ == 0 && urgent_.empty() && others_.empty()) changed_.notify_all();
    }
}

void WorkPool::grow() {
    const std::size_t queued = urgent_.size() + others_.size();
    // Two tasks queued before run(4): 2 > 1 - 0 starts one helper, then 2 > 2 - 0 fails.
    while (started_ && threads_ < limit_ && queued > threads_ - running_) {
        helpers_.emplace_back([this] { work(); });
        ++threads_;
    }
}

void WorkPool::run(unsigned threads) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        limit_ = threads > 0 ? threads : 1;
        grow();
    }
    work();
    // No task runs now, so none can start another helper.
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
    started_ = false;
    threads_ = 1;
}

unsigned WorkPool::cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace watch

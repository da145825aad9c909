// A few threads that run tasks until none is left; a task may add more.
// Urgent tasks run before the others: code_map.cpp adds the decoding of a
// file's functions as urgent, so that the files being decoded are finished
// (and their mappings let go) before more are opened.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace watch {

class WorkPool {
public:
    void add(std::function<void()> task, bool urgent = false);
    // Runs every task, on `threads` threads of which the caller is one, and
    // returns once none is left or running.
    void run(unsigned threads);

    // The cores this process may run on (its affinity mask), at least 1.
    static unsigned cores();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> urgent_;
    std::deque<std::function<void()>> others_;
    unsigned running_ = 0;
};

}  // namespace watch

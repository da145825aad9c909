// A few threads that run tasks until none is left; a task may add more.
// Threads are started as the tasks queued outnumber the threads free to
// take them, up to the number asked for: a run of one task (a file the
// cache holds) starts none, a run of two starts one.
// Urgent tasks run before the others: code_map.cpp adds the decoding of a
// file's functions as urgent, so that the files being decoded are finished
// (and their mappings let go) before more are opened.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    void grow();  // with mutex_ held

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> urgent_;
    std::deque<std::function<void()>> others_;
    unsigned running_ = 0;
    bool started_ = false;  // run() has begun
    unsigned threads_ = 1;  // the caller's included
    unsigned limit_ = 1;
    std::vector<std::thread> helpers_;
};

}  // namespace watch

// The calls drivers' callbacks record on their threads, in order; tests
// wait on its changes, never on time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct CallLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;

    void Add(const std::string& call) {
        {
            std::lock_guard<std::mutex> g(lock);
            calls.push_back(call);
        }
        changed.notify_all();
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(calls, {});
    }
    // Until `count` calls starting with `prefix` were recorded since the last Take.
    void WaitFor(const std::string& prefix, size_t count = 1) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] {
            return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
                       return c.compare(0, prefix.size(), prefix) == 0;
                   })) >= count;
        });
    }
};

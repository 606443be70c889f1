/*
 * Runs a tick on a thread of its own at once and then every period until Stop. The thread holds
 * mutex_ while it ticks and gives it up only inside the wait. So Stop's lock waits for a tick
 * under way, and setting stopping_ ends the wait at once.
 */
#include "run/periodic_task.h"

#include <utility>

namespace meterupgrade {

void PeriodicTask::Start(std::chrono::milliseconds period, std::function<void()> tick) {
    if (Running()) {
        return;
    }
    stopping_ = false;
    thread_ = std::thread([this, period, tick = std::move(tick)] {
        std::unique_lock<std::mutex> lock(mutex_);
        do {
            tick();
        } while (!stop_.wait_for(lock, period, [this] { return stopping_; }));
    });
}

void PeriodicTask::Stop() {
    if (!Running()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
}

}  // namespace meterupgrade

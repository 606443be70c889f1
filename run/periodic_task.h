// A background thread that does one thing at once and then at a fixed
// period until it is stopped: the elapsed-time status and the watch during
// the Inguard programming.
#ifndef METER_UPGRADE_RUN_PERIODIC_TASK_H
#define METER_UPGRADE_RUN_PERIODIC_TASK_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace meterupgrade {

class PeriodicTask {
public:
    // Calls `tick` on a thread of its own now and every `period` after, until
    // Stop. Does nothing while the task runs already.
    void Start(std::chrono::milliseconds period, std::function<void()> tick);

    // Returns once the thread has ended (after the tick under way, if any).
    // Does nothing when the task does not run.
    void Stop();

    bool Running() const { return thread_.joinable(); }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
};

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_PERIODIC_TASK_H

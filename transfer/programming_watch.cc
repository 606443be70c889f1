#include "transfer/programming_watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "run/cause.h"
#include "run/interruption.h"
#include "run/time_limits.h"
#include "transfer/ftp_connections.h"
#include "transfer/ftp_watchdog.h"

namespace meterupgrade {

namespace {

// Well inside the five idle minutes after which common FTP servers close a
// control connection.
constexpr double kKeepAliveSeconds = 60;

// How often a new signal is looked for.
constexpr std::chrono::milliseconds kTick(200);

std::thread watchThread;
std::mutex watchMutex;
std::condition_variable watchStop;
bool watchStopping = false;

void Watch(netbuf *connection) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextKeepAlive = Clock::now() + ScaledLimit(kKeepAliveSeconds);
    int signalsSeen = 0;
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchStop.wait_for(lock, kTick, [] { return watchStopping; })) {
        // One notice for every signal, however close together they came.
        for (const int count = InterruptionCount(); signalsSeen < count; ++signalsSeen) {
            PrintCause("the meter is programming its Inguard and must not be switched off; "
                       "the run stops as soon as the meter answers");
        }
        // After an interruption no further step needs the connection.
        if (connection != nullptr && signalsSeen == 0 && Clock::now() >= nextKeepAlive) {
            char directory[256];
            BeginFtpStep(connection, FtpWait::Reply, "PWD");
            FtpPwd(directory, sizeof directory, connection);
            EndFtpWait();
            nextKeepAlive = Clock::now() + ScaledLimit(kKeepAliveSeconds);
        }
    }
}

}  // namespace

void StartProgrammingWatch(netbuf *connection) {
    watchStopping = false;
    watchThread = std::thread(Watch, connection);
}

void StopProgrammingWatch() {
    if (!watchThread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchStopping = true;
    }
    watchStop.notify_one();
    watchThread.join();
}

}  // namespace meterupgrade

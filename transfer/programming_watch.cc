#include "transfer/programming_watch.h"

#include <chrono>

#include "run/cause.h"
#include "run/interruption.h"
#include "run/periodic_task.h"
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

PeriodicTask watch;

}  // namespace

void StartProgrammingWatch(netbuf *connection) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextKeepAlive = Clock::now() + ScaledLimit(kKeepAliveSeconds);
    int signalsSeen = 0;
    watch.Start(kTick, [connection, nextKeepAlive, signalsSeen]() mutable {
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
    });
}

void StopProgrammingWatch() {
    watch.Stop();
}

}  // namespace meterupgrade

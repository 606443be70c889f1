#include "upgrade/programming_watch.h"

#include <poll.h>
#include <stdio.h>

#include <chrono>
#include <string>

#include "run/interruption.h"
#include "run/monitor.h"
#include "run/time_limits.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// How often the job looks for the keep-alive's reply.
constexpr std::chrono::milliseconds kTick(100);

// The keep-alive's state, guarded by the monitor's lock: the job reads and
// writes it on the monitor thread, Start and Stop on the main thread.
struct KeepAlive {
    FtpConnection *connection = nullptr;  // nullptr once it is of no more use
    bool awaiting = false;
    Clock::time_point next;  // the next PWD or, while awaiting, the reply's deadline
    int signalsBefore = 0;   // signals that had come when the programming began
};

KeepAlive keepAlive;
MonitorJob watch;

// Looks for the reply that may have come: done when it is whole, the
// connection cut off when its limit has passed, given up when the
// connection ended.
void CheckReply(KeepAlive &k, Clock::time_point now) {
    FtpReply reply;
    switch (PollFtpReply(k.connection, &reply)) {
        case ReplyPoll::Whole:
            k.awaiting = false;
            k.next = now + ScaledLimit(kKeepAliveSeconds);
            return;
        case ReplyPoll::Ended: k.connection = nullptr; return;
        case ReplyPoll::Pending: break;
    }
    if (now >= k.next) {
        char cause[256];
        snprintf(cause, sizeof cause, "PWD: %s did not answer within %g s", k.connection->server.c_str(),
                 static_cast<double>(ScaledLimit(kFtpReplySeconds).count()) / 1000.0);
        CutFtpConnection(k.connection, cause);
        k.connection = nullptr;
    }
}

MonitorOutput Tick() {
    KeepAlive &k = keepAlive;
    if (k.connection == nullptr) {
        return nullptr;
    }
    const Clock::time_point now = Clock::now();
    if (k.awaiting) {
        CheckReply(k, now);
    } else if (InterruptionCount() == k.signalsBefore && now >= k.next) {
        // After an interruption no further step needs the connection.
        if (SendFtpLineNow(k.connection, "PWD")) {
            k.awaiting = true;
            k.next = now + ScaledLimit(kFtpReplySeconds);
        } else {
            k.connection = nullptr;
        }
    }
    return nullptr;
}

}  // namespace

void StartProgrammingWatch(FtpConnection *connection) {
    DeferInterruptions(
        "the meter is programming its Inguard and must not be switched off; "
        "the run stops as soon as the meter answers");
    const bool alive = connection != nullptr && connection->socket >= 0;
    if (alive) {
        TakeUnaskedReplies(connection);
    }
    {
        auto lock = MonitorLock();
        keepAlive = KeepAlive();
        keepAlive.connection = alive ? connection : nullptr;
        keepAlive.next = Clock::now() + ScaledLimit(kKeepAliveSeconds);
        keepAlive.signalsBefore = InterruptionCount();
    }
    watch.Start(kTick, Tick);
}

void StopProgrammingWatch() {
    watch.Stop();
    // The main thread finishes a keep-alive under way: its reply must not be
    // left for ftplib to take as the next command's. An interrupted run
    // sends no further command but QUIT, whose reply does not matter.
    for (;;) {
        int socket;
        {
            auto lock = MonitorLock();
            KeepAlive &k = keepAlive;
            const bool interrupted = InterruptionCount() != k.signalsBefore;
            if (k.connection != nullptr && k.awaiting && !interrupted) {
                CheckReply(k, Clock::now());
            }
            if (k.connection == nullptr || !k.awaiting || interrupted) {
                break;
            }
            socket = k.connection->socket;
        }
        pollfd entry = {socket, POLLIN, 0};
        poll(&entry, 1, 100);
    }
    ResumeInterruptions();
}

}  // namespace meterupgrade

#include "run/interruption.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "run/cause.h"
#include "run/monitor.h"

namespace meterupgrade {

namespace {

// Set by the handler on the main thread, read by the monitor thread too: a
// lock-free atomic is safe in both places.
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");
std::atomic<int> firstSignal{0};
std::atomic<int> signalCount{0};

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// Set while a change on the meter must be finished (DeferInterruptions).
std::atomic<bool> deferred(false);
// Shows the notice of each signal that arrives while deferred; how many
// signals it has noticed (touched by the monitor's job, under its lock, once
// the job runs). The monitor runs a copy of the tick, so the count lives here.
MonitorJob deferredNotices;
int deferredSeen = 0;

// How often the job looks for a new signal.
constexpr std::chrono::milliseconds kNoticePeriod(100);

// The interrupting signals, blocked.
sigset_t Interruptions() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : kInterruptions) {
        sigaddset(&set, number);
    }
    return set;
}


void RecordSignal(int number) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    signalCount.fetch_add(1);
}

}  // namespace

void CatchInterruptions() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep every library's loops as they are; the run polls
    // for the signal at least once a second wherever it waits.
    action.sa_flags = SA_RESTART;
    for (int number : kInterruptions) {
        sigaction(number, &action, nullptr);
    }
}

int InterruptingSignal() {
    return deferred ? 0 : firstSignal.load();
}

void DeferInterruptions(const char *notice) {
    deferred = true;
    {
        auto lock = MonitorLock();
        deferredSeen = signalCount;
    }
    deferredNotices.Start(kNoticePeriod, [notice]() -> MonitorOutput {
        // One notice for every signal, however close together they came.
        const int count = signalCount;
        const int fresh = count - deferredSeen;
        deferredSeen = count;
        if (fresh == 0) {
            return nullptr;
        }
        return [notice, fresh] {
            for (int i = 0; i < fresh; ++i) {
                PrintCause("%s", notice);
            }
        };
    });
}

void ResumeInterruptions() {
    // The last pass: a signal that came since the job last looked gets its
    // notice too.
    deferredNotices.Stop(true);
    deferred = false;
}

bool InterruptionsDeferred() {
    return deferred;
}

const char *InterruptionName() {
    switch (firstSignal.load()) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "";
    }
}

int InterruptionCount() {
    return signalCount;
}

bool WaitReadable(int fd) {
    // The interrupting signals stay blocked but inside ppoll, so that one
    // arriving between the check and the wait still ends the wait.
    const sigset_t interruptions = Interruptions();
    sigset_t open;
    pthread_sigmask(SIG_BLOCK, &interruptions, &open);
    sigset_t during = open;
    for (int number : kInterruptions) {
        sigdelset(&during, number);
    }
    bool readable = false;
    while (!readable && InterruptingSignal() == 0) {
        pollfd entry = {fd, POLLIN, 0};
        const int ready = ppoll(&entry, 1, nullptr, &during);
        readable = ready > 0 || (ready < 0 && errno != EINTR);
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    return readable;
}

ssize_t ReadUnlessInterrupted(int fd, char *buffer, size_t size) {
    for (;;) {
        if (!WaitReadable(fd)) {
            errno = EINTR;
            return -1;
        }
        const ssize_t count = read(fd, buffer, size);
        if (count >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return count;
        }
    }
}

void ReraiseInterruption() {
    const int number = firstSignal;
    if (number == 0) {
        return;
    }
    signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
}

}  // namespace meterupgrade

#include "run/interruption.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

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

// Set while a change on the meter must be finished (DeferInterruptions).
std::atomic<bool> deferred(false);
// Prints the notice of each signal that arrives while deferred; how many
// signals it has noticed (touched by the monitor's job, under its lock, once
// the job runs). The monitor runs a copy of the tick, so the count lives here.
MonitorJob deferredNotices;
int deferredSeen = 0;

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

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
    deferredSeen = signalCount;
    deferredNotices.Start(std::chrono::milliseconds(200), [notice] {
        for (const int count = signalCount; deferredSeen < count; ++deferredSeen) {
            PrintCause("%s", notice);
        }
    });
}

void ResumeInterruptions() {
    deferredNotices.Stop();
    deferred = false;
}

const char *InterruptionName() {
    switch (firstSignal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "";
    }
}

int InterruptionCount() {
    return signalCount;
}

bool WaitReadable(int fd) {
    while (InterruptingSignal() == 0) {
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, 1000);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

void ReraiseInterruption() {
    const int number = firstSignal;
    if (number == 0) {
        return;
    }
    if (number == SIGQUIT) {
        // The change was finished and the meter released: a core would
        // hold nothing of use, and nothing else is written on the PC.
        prctl(PR_SET_DUMPABLE, 0);
        const rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
}

void CatchQuitInChange() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGQUIT, &action, nullptr);
}

void ReleaseQuit() {
    signal(SIGQUIT, SIG_DFL);
}

}  // namespace meterupgrade

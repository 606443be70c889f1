#include "run/interruption.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// Has `number` recorded, not acted on.
void Record(int number) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep every library's loops as they are; the run's
    // monitor cuts a step that an interruption must end.
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

}  // namespace

void CatchInterruptions() {
    for (int number : kInterruptions) {
        Record(number);
    }
}

int InterruptingSignal() {
    return deferred ? 0 : firstSignal.load();
}

void DeferInterruptions(const char *notice) {
    deferred = true;
    // SIGQUIT (Ctrl-\, beside Ctrl-C) would end the process at once and
    // leave the meter mid-change: within the scope it is recorded as the
    // other interruptions are.
    Record(SIGQUIT);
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
    signal(SIGQUIT, SIG_DFL);
    deferred = false;
}


const char *InterruptionName() {
    switch (firstSignal.load()) {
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

}  // namespace meterupgrade

#include "platform/riduda/waits.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace riduda {

namespace {

// The caller's interruption check, called at least this often while a wait
// lasts, and whenever a signal interrupts it.
std::atomic<int (*)(void)> interruptCheck{nullptr};
constexpr int kCheckMilliseconds = 250;

}  // namespace

// Its own copy of run/TimeScale: another build replaces this binary, which
// cannot include the tool's run/.
double TimeScale() {
    static const double scale = [] {
        const char *text = getenv("METER_UPGRADE_TIME_SCALE");
        if (text == nullptr || *text == '\0') {
            return 1.0;
        }
        char *end = nullptr;
        const double value = strtod(text, &end);
        return *end == '\0' && std::isfinite(value) && value > 0 ? value : 1.0;
    }();
    return scale;
}

// So that a shortened limit still leaves a loaded machine time for a reply
// that comes at once.
Clock::time_point SecondsFromNow(double seconds) {
    const std::chrono::duration<double> scaled(std::max(seconds * TimeScale(), std::min(seconds, 0.25)));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(scaled);
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Interrupted(Waits waits) {
    int (*const check)(void) = interruptCheck.load();
    return waits == Waits::Interruptible && check != nullptr && check() != 0;
}

// The following recv/send/getsockopt tells an error or hang-up apart. The
// interruption check is asked when a signal interrupts poll() and at least
// every kCheckMilliseconds, so that a signal that came just before poll()
// began is seen too.
bool WaitReady(int fd, short events, Clock::time_point deadline, Waits waits) {
    const bool checked = waits == Waits::Interruptible && interruptCheck.load() != nullptr;
    for (;;) {
        if (Interrupted(waits)) {
            return false;
        }
        int timeout = MillisecondsLeft(deadline);
        if (checked && timeout > kCheckMilliseconds) {
            timeout = kCheckMilliseconds;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, timeout);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            return false;
        }
    }
}

void SetInterruptCheck(int (*interrupted)(void)) {
    interruptCheck.store(interrupted);
}

}  // namespace riduda

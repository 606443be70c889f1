// The session's waits: every read, write and connect waits through poll()
// against a deadline on the monotonic clock, scaled for tests, and asks the
// caller's interruption check while it lasts.
#ifndef METER_UPGRADE_PLATFORM_RIDUDA_WAITS_H
#define METER_UPGRADE_PLATFORM_RIDUDA_WAITS_H

#include <chrono>

namespace riduda {

using Clock = std::chrono::steady_clock;

// Which of the waits a request may end early through the interruption check
// (RemSetInterruptCheck).
enum class Waits {
    Interruptible,
    ToTheirLimit,  // the Inguard programming: a change under way on the meter
};

// The factor METER_UPGRADE_TIME_SCALE sets for every wait (for tests: 0.01
// makes a 600-second wait last 6 seconds); 1 when unset or not a positive
// number. Read once.
double TimeScale();

// The deadline `seconds` (scaled) from now; a scaled wait is never shorter
// than a quarter of a second (or the wait itself, when shorter).
Clock::time_point SecondsFromNow(double seconds);

// Milliseconds from now until the deadline, rounded up, for poll().
int MillisecondsLeft(Clock::time_point deadline);

// True when the caller's check says that the wait is to end now.
bool Interrupted(Waits waits);

// Waits until fd is ready for `events` (or reports an error or hang-up).
// False on time-out, and when the interruption check ends an interruptible
// wait.
bool WaitReady(int fd, short events, Clock::time_point deadline, Waits waits);

// What RemSetInterruptCheck set, or null.
void SetInterruptCheck(int (*interrupted)(void));

}  // namespace riduda

#endif  // METER_UPGRADE_PLATFORM_RIDUDA_WAITS_H

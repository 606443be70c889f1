// The run's one background thread: it owns every deadline and every periodic
// job of a run. The main thread runs the stages and blocks in ftplib and in
// the remote-interface library, neither of which has a time limit or looks
// for a signal of its own; the monitor watches the clock and the signals for
// it, ten times a second, and breaks the main thread's wait when a limit
// passes (by the step's cut, e.g. shutdown(2) of its sockets). It also runs
// the jobs that must go on while the main thread is blocked: the keep-alive
// and the signal notices during the Inguard programming, and the elapsed-time
// status.
//
// The monitor knows nothing of FTP: a stage arms a step with a cut of its
// own and, for a transfer, a probe of the bytes moved so far.
//
// Invariants:
// - One lock, the monitor's, guards everything the two threads share: the
//   step, the job list, the live display's line and status (console/), the
//   FTP steps' records (the step's sockets, why a connection was cut) and
//   the keep-alive's state (transfer/). The main thread takes it
//   (MonitorLock) for each access; the monitor thread holds it while it
//   checks the step, runs a cut and runs a job's tick, and touches nothing
//   else but the lock-free signal flags and what a probe reads (an atomic
//   count, a socket's counters).
// - The main thread alone arms, renews and settles the step; the monitor
//   thread alone runs its cut, at most once, only while it is armed and
//   unsettled. Once SettleStep has returned, the outcome is final: a limit
//   that passes later changes nothing.
// - No other thread opens a socket while a step is armed: the cut may shut
//   down every socket opened since the step began. The monitor's jobs use
//   sockets the main thread opened, and only while it is blocked elsewhere.
// - The monitor thread blocks SIGINT, SIGTERM, SIGHUP and SIGWINCH, so that
//   they reach the main thread and break its blocking calls (EINTR).
#ifndef METER_UPGRADE_RUN_MONITOR_H
#define METER_UPGRADE_RUN_MONITOR_H

#include <chrono>
#include <functional>
#include <mutex>

namespace meterupgrade {

// How a watched step ended.
enum class StepOutcome {
    InTime,       // settled before any limit passed
    NoAnswer,     // no answer within the answer limit
    NoProgress,   // nothing moved within the progress limit
    Stalled,      // moved, but less than the floor over a whole window
    Interrupted,  // an interrupting signal arrived
};

// Breaks the main thread's blocked call, without blocking itself. Runs on the
// monitor thread with its lock held, at most once per step; `seconds` is the
// limit that passed (the window, for Stalled).
using StepCut = std::function<void(StepOutcome outcome, double seconds)>;

// Bytes moved so far (sent and confirmed by the peer, or received); never
// goes down. Called on the monitor thread with its lock held, every tick.
using ProgressProbe = std::function<long long()>;

// The monitor's lock, taken: to be held around any access to state the
// monitor thread shares (the live display's, a stage's cut records). On the
// monitor thread, where it is held already, the lock is left as it is.
std::unique_lock<std::mutex> MonitorLock();

// Arms a step that waits for an answer within `limit` (scaled already).
// With `interruptible`, an interrupting signal cuts it too. Starts the
// monitor thread on first use.
void ArmStep(std::chrono::milliseconds limit, bool interruptible, StepCut cut);

// Within the step: now waits for an answer, with `limit` from now on.
void AwaitAnswer(std::chrono::milliseconds limit);

// Within the step: now waits for progress as `probe` measures it. The step
// is cut with `idleOutcome` when the probe stays put for `idleLimit`, and as
// Stalled when it moves fewer than floorBytesPerSecond bytes a second over a
// whole `window`. The window's measure goes on from an earlier call of the
// same step, so a transfer's data phase and its final reply are one span.
void AwaitProgress(ProgressProbe probe, std::chrono::milliseconds idleLimit, StepOutcome idleOutcome,
                   std::chrono::milliseconds window, double floorBytesPerSecond);

// Ends the step: from now on no limit cuts it. Returns how it ended, decided
// once: InTime, or the outcome of the cut that came first.
StepOutcome SettleStep();

// A periodic job of the monitor: `tick` runs on the monitor thread, with its
// lock held, as soon as the job starts and every `period` after, until the
// job is stopped or destroyed.
class MonitorJob {
public:
    MonitorJob() = default;
    MonitorJob(const MonitorJob &) = delete;
    MonitorJob &operator=(const MonitorJob &) = delete;
    ~MonitorJob() { Stop(); }

    // Does nothing while the job runs already.
    void Start(std::chrono::milliseconds period, std::function<void()> tick);

    // Returns once the tick under way, if any, has ended; the job never runs
    // again. Does nothing when the job does not run.
    void Stop();

    bool Running() const { return id_ != 0; }

private:
    int id_ = 0;
};

// Ends the monitor thread (before the process exits); a later call here
// starts it again.
void StopMonitor();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_MONITOR_H

// The run's background threads: they own every deadline and every periodic
// job of a run. The main thread runs the stages and blocks in ftplib and in
// the remote-interface library, neither of which has a time limit or looks
// for a signal of its own; the monitor watches the clock and the signals for
// it, ten times a second, and breaks the main thread's wait when a limit
// passes (by the step's cut, e.g. shutdown(2) of its sockets). It also runs
// the jobs that must go on while the main thread is blocked: the keep-alive
// and the signal notices while a change on the meter must be finished, and
// the elapsed-time status.
//
// The monitor knows nothing of FTP, signals or the console: a stage arms a
// step with a cut of its own, a predicate that says whether the run was
// interrupted and, for a transfer, a probe of the bytes moved so far; a job's
// tick hands back what it has to show as an output action.
//
// Invariants:
// - Two threads: the monitor thread, which checks the step and runs the
//   jobs' ticks, and its output thread, which runs the ticks' output
//   actions in the order they came. The monitor thread never writes to the
//   console and never waits for anything but its lock and its clock, so a
//   blocked terminal or standard error (Ctrl-S, a reader that stopped) never
//   keeps a limit from cutting its step.
// - One lock, the monitor's, guards everything these threads share with the
//   main thread: the step (its limits, probe, cut and outcome), the job list,
//   the output queue, and what the stages' cuts and ticks touch: an FTP
//   connection's cut cause and, while the Inguard programs, the keep-alive's
//   state and the meter's FTP connection's reply reader (upgrade/,
//   ftp/); the count of signals noticed (run/interruption). The main thread
//   takes it (MonitorLock) for each access; the monitor thread holds it
//   while it checks the step, runs a cut and runs a tick. Nothing is written
//   to a terminal, pipe or file while it is held: output actions run on the
//   output thread without it.
// - The main thread alone arms, renews and settles the step; the monitor
//   thread alone runs its cut, at most once, only while it is armed and
//   unsettled. Once SettleStep has returned, the outcome is final: a limit
//   that passes later changes nothing.
// - No other thread opens a socket while a step is armed: the cut may shut
//   down every socket opened since the step began. The monitor's jobs use
//   sockets the main thread opened, and only while it is blocked elsewhere.
// - Both threads block SIGINT, SIGTERM, SIGHUP and SIGQUIT, so that these
//   reach the main thread and break its blocking calls (EINTR); the monitor
//   thread alone takes SIGWINCH, which the main thread blocks so that a
//   resized terminal never breaks one of its waits; the output thread blocks
//   every signal.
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
    Interrupted,  // the interruption predicate held
};

// Breaks the main thread's blocked call, without blocking itself, and
// returns true. Runs on the monitor thread with its lock held, until it has
// cut the step once; `seconds` is the limit that passed (the window, for
// Stalled). It may leave the step as it is and return false, when the answer
// it waits for has come: the monitor asks again on its next tick.
using StepCut = std::function<bool(StepOutcome outcome, double seconds)>;

// Bytes moved so far (sent and confirmed by the peer, or received); never
// goes down. Called on the monitor thread with its lock held, every tick.
using ProgressProbe = std::function<long long()>;

// True once the run has been interrupted. Called on the monitor thread with
// its lock held, every tick; reads lock-free flags only.
using InterruptedPredicate = std::function<bool()>;

// What a job's tick has to show: run on the output thread, after the tick,
// without the monitor's lock. Empty when there is nothing to show.
using MonitorOutput = std::function<void()>;

// The monitor's lock, taken: to be held around any access to state the
// monitor thread shares (a stage's cut records, a job's state). On the
// monitor thread, where it is held already, the lock is left as it is.
std::unique_lock<std::mutex> MonitorLock();

// Arms a step that waits for an answer within `limit` (scaled already).
// With `interrupted` set, the step is cut as soon as it holds. Starts the
// monitor's threads on first use.
void ArmStep(std::chrono::milliseconds limit, InterruptedPredicate interrupted, StepCut cut);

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
// job is stopped or destroyed; what it returns is shown by the output thread.
class MonitorJob {
public:
    using Tick = std::function<MonitorOutput()>;

    MonitorJob() = default;
    MonitorJob(const MonitorJob &) = delete;
    MonitorJob &operator=(const MonitorJob &) = delete;
    ~MonitorJob() { Stop(); }

    // Does nothing while the job runs already.
    void Start(std::chrono::milliseconds period, Tick tick);

    // Returns once the tick under way, if any, has ended; the job never runs
    // again. With `lastPass`, the tick runs once more first (on the calling
    // thread, under the lock), so that nothing it would have noticed since
    // its last run is missed, and its output is queued. Does nothing when
    // the job does not run.
    void Stop(bool lastPass = false);

    bool Running() const { return id_ != 0; }

private:
    int id_ = 0;
};

// Waits until the output thread has shown everything queued so far. Called
// before the main thread writes to the console itself, so that the order of
// what is shown is the order in which it arose. Does nothing on the output
// thread itself.
void DrainMonitorOutput();

// Ends the monitor's threads (before the process exits), after the output
// thread has shown what was queued; a later call here starts them again.
void StopMonitor();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_MONITOR_H

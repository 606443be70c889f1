// Ctrl-C, a kill from a fleet script, a dropped SSH session: SIGINT, SIGTERM
// and SIGHUP end a run the way a failure does, never in the middle of a step.
// The handlers only record the signal; the run notices it at its next safe
// point, releases the meter and closes its connections, and ExitRun then ends
// the process by that same signal. SIGQUIT keeps its default, for debugging,
// except inside a change on the meter (CatchQuitInChange).
#ifndef METER_UPGRADE_RUN_INTERRUPTION_H
#define METER_UPGRADE_RUN_INTERRUPTION_H

namespace meterupgrade {

// Installs the recording handlers; called first thing in main.
void CatchInterruptions();

// The first signal that interrupted the run, or 0 when none has.
int InterruptingSignal();

// The name of the interrupting signal, "SIGINT", "SIGTERM", "SIGHUP" or
// "SIGQUIT", for cause lines; "" when none has arrived.
const char *InterruptionName();

// How many interrupting signals have arrived so far.
int InterruptionCount();

// Waits until fd has input, has ended or has failed (the read that follows
// tells which), looking for an interruption at least once a second, since
// the handlers restart a blocked read. False when the run was interrupted
// first.
bool WaitReadable(int fd);

// From here to ResumeInterruptions, a change on the meter is under way that
// must be finished, not cut: a signal is recorded but does not interrupt
// (InterruptingSignal() reports 0, so every wait runs to its end or its time
// limit), and each one that arrives prints `notice` as a cause line on
// standard error, from a thread of its own. `notice` must outlive the scope.
void DeferInterruptions(const char *notice);

// Ends the scope: a signal that came during it interrupts the run from now on.
void ResumeInterruptions();

// Ends the process by the interrupting signal, with its default action, as
// if the handler had never been installed (for SIGQUIT, without a core: the
// run was interrupted, not crashed). Returns only when no signal interrupted
// the run.
void ReraiseInterruption();

// From here to ReleaseQuit, a change on the meter is under way (the Inguard
// programming, the Outguard's replacement): SIGQUIT (Ctrl-\, beside Ctrl-C)
// is recorded as the other interruptions are, where its default action
// would end the process at once and leave the meter mid-change.
void CatchQuitInChange();

// Gives SIGQUIT its default action back; one recorded meanwhile still
// interrupts the run.
void ReleaseQuit();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_INTERRUPTION_H

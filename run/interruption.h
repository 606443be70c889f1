// Ctrl-C, a kill from a fleet script, a dropped SSH session: SIGINT, SIGTERM
// and SIGHUP end a run the way a failure does, never in the middle of a step.
// The handlers only record the signal; the run notices it at its next safe
// point, releases the meter and closes its connections, and ExitRun then ends
// the process by that same signal. SIGQUIT keeps its default, for debugging,
// except inside a change on the meter (DeferInterruptions), where it is one
// of them.
#ifndef METER_UPGRADE_RUN_INTERRUPTION_H
#define METER_UPGRADE_RUN_INTERRUPTION_H

#include <stddef.h>
#include <sys/types.h>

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
// tells which); an interrupting signal ends the wait at once (ppoll with the
// signal mask), any other signal does not. False when the run was
// interrupted first.
bool WaitReadable(int fd);

// Reads up to `size` bytes of fd, as read(2), waiting as WaitReadable does,
// but returns -1 with errno EINTR once the run has been interrupted.
ssize_t ReadUnlessInterrupted(int fd, char *buffer, size_t size);

// From here to ResumeInterruptions, a change on the meter is under way that
// must be finished, not cut (the Inguard programming, the Outguard's
// replacement): a signal, SIGQUIT among them, is recorded but does not interrupt
// (InterruptingSignal() reports 0, so every wait runs to its end or its time
// limit), and each one that arrives prints `notice` as a cause line on
// standard error, from a job of the run's monitor. `notice` must outlive the
// scope.
void DeferInterruptions(const char *notice);

// Ends the scope, with the notice of every signal that came during it on its
// way (the job's last pass): such a signal interrupts the run from now on,
// and SIGQUIT has its default action again.
void ResumeInterruptions();


// Ends the process by the interrupting signal, with its default action, as
// if the handler had never been installed (for SIGQUIT, without a core: the
// run was interrupted, not crashed). Returns only when no signal interrupted
// the run.
void ReraiseInterruption();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_INTERRUPTION_H

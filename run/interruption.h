// Ctrl-C, a kill from a fleet script, a dropped SSH session: SIGINT, SIGTERM
// and SIGHUP end a run the way a failure does, never in the middle of a step.
// The handlers only record the signal; the run notices it at its next safe
// point, releases the meter and closes its connections, and ExitRun then ends
// the process by that same signal. SIGQUIT keeps its default, for debugging.
#ifndef METER_UPGRADE_RUN_INTERRUPTION_H
#define METER_UPGRADE_RUN_INTERRUPTION_H

namespace meterupgrade {

// Installs the recording handlers; called first thing in main.
void CatchInterruptions();

// The first signal that interrupted the run, or 0 when none has.
int InterruptingSignal();

// The name of the interrupting signal, "SIGINT", "SIGTERM" or "SIGHUP", for
// cause lines; "" when none has arrived.
const char *InterruptionName();

// How many interrupting signals have arrived so far.
int InterruptionCount();

// Waits until fd has input, has ended or has failed (the read that follows
// tells which), looking for an interruption at least once a second, since
// the handlers restart a blocked read. False when the run was interrupted
// first.
bool WaitReadable(int fd);

// Ends the process by the interrupting signal, with its default action, as
// if the handler had never been installed. Returns only when no signal
// interrupted the run.
void ReraiseInterruption();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_INTERRUPTION_H

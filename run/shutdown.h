// How every run ends: the meter's front panel goes back to local control and
// every open connection is closed.
#ifndef METER_UPGRADE_RUN_SHUTDOWN_H
#define METER_UPGRADE_RUN_SHUTDOWN_H

namespace meterupgrade {

// Runs the clean-ups, in the order they were added (the tool's main adds the
// front panel's release, letting the PC sleep again, the FTP connections'
// close and the remote connection's close), flushing standard output before
// each.
void Shutdown();

// Adds a clean-up for Shutdown. Each says on standard error what it could
// not confirm, and must not end the run.
void AddCleanup(void (*cleanup)());

// Prints the recorded cause, runs Shutdown, then ends the process with the
// given exit status, or by the signal that interrupted the run.
[[noreturn]] void ExitRun(int status);

// A safe point between two steps: when a signal has interrupted the run,
// prints the cause line and ends the run (by that signal, after Shutdown).
void ExitRunIfInterrupted();

// Called by ExitRun in place of exit() when set. Unit tests and fuzz targets
// set it to catch the end of a run; it must not return.
extern void (*exitRunHook)(int status);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_SHUTDOWN_H

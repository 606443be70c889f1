// How every run ends: the meter's front panel goes back to local control and
// every open connection is closed.
#ifndef METER_UPGRADE_RUN_SHUTDOWN_H
#define METER_UPGRADE_RUN_SHUTDOWN_H

namespace meterupgrade {

// Releases the front panel (a second time on a fresh connection when the
// meter did not confirm the first), closes the connections that are open and
// lets the PC sleep again; false when the meter confirmed neither release.
bool Shutdown();
// Reads remoteUsable and remoteConnection; ftpServerConnection and
// meterFtpConnection are closed through closeFtpConnections. Clears none.

// Prints the recorded cause, runs Shutdown and says on standard error when
// the meter did not confirm the release, then ends the process with the given
// exit status, or by the signal that interrupted the run.
[[noreturn]] void ExitRun(int status);

// A safe point between two steps: when a signal has interrupted the run,
// prints the cause line and ends the run (by that signal, after Shutdown).
void ExitRunIfInterrupted();

// Closes the FTP connections that are open, each QUIT within its time limit.
// Set by the transfer stage when it opens its first connection, so that the
// ground floor of the run needs no FTP code of its own.
extern void (*closeFtpConnections)();

// Called by ExitRun in place of exit() when set. Unit tests and fuzz targets
// set it to catch the end of a run; it must not return.
extern void (*exitRunHook)(int status);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_SHUTDOWN_H

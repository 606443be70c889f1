// SIGINT, SIGTERM and SIGHUP in the remote-interface library's waits. A
// signal ends the wait the library is in (connecting, the command mode, the
// Wizard mode, the version request, the lock step) within about a second,
// when the library offers RemSetInterruptCheck, as ours does; another build
// of the library without it returns when its own limit passes. From the
// Inguard request on, and through the release at the end of every run, the
// library's waits run to their own limits: the programming is awaited and
// the release goes out whatever signal came.
#ifndef METER_UPGRADE_REMOTE_REMOTE_INTERRUPTION_H
#define METER_UPGRADE_REMOTE_REMOTE_INTERRUPTION_H

namespace meterupgrade {

// Hands the library the check; called once, after RemInit.
void LetInterruptionsEndRemoteWaits();

// From now on no signal ends a wait of the library. It never ends again.
void FinishRemoteWaits();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_REMOTE_REMOTE_INTERRUPTION_H

// Bounded FTP waits. ftplib blocks in read() and write() with no time limit
// of its own and retries a read that a receive time-out breaks off, so a
// stalled server would hold the run forever. Around every ftplib call the
// run arms a step on the run's monitor (run/monitor.h): when the call's limit
// passes or an interrupting signal has been recorded, the monitor thread
// shuts the step's sockets down (shutdown(2)), so that ftplib's blocked read
// or write returns and the call fails the way a closed connection makes it
// fail. Ending the step decides its outcome once: a limit that passes after
// that cuts nothing.
#ifndef METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H
#define METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H

#include <ftplib.h>
#include <stddef.h>

#include <string>

#include "run/monitor.h"

namespace meterupgrade {

// What an ftplib call is waiting for, and so how long it may take (see
// run/time_limits.h).
enum class FtpWait {
    Connect,  // connecting and the server's greeting
    Reply,    // the reply to one command, or a data connection opening
    Quit,     // the reply to QUIT when the run ends, not interrupted
};

// Arms a step for the calls that follow on `control` (nullptr while
// connecting). `server` names the peer and `step` the command for the cause
// line ("meter's FTP server", "STOR /usr/bin/zfp.new"). Every socket opened
// from now on belongs to the step too (a data connection, a connection being
// made), and is shut down with the control connection.
void BeginFtpWait(netbuf *control, FtpWait wait, const char *server, const char *step);

// Within a step: now waits for `wait`, with its full limit from now on.
void ContinueFtpWait(FtpWait wait);

// Within a step: now waits for a transfer to move, as `probe` counts the
// bytes that reached the peer (or arrived). The step is cut when nothing
// moves for the no-progress limit, or when less than the speed floor moves
// over a whole no-progress window.
void AwaitFtpData(ProgressProbe probe);

// Within a step: now waits for an upload's final reply. The bytes still on
// their way to the server (in this side's send queue) count as progress:
// the reply limit runs from the last one that reached the server, and the
// speed floor still holds.
void AwaitFtpFinalReply(ProgressProbe probe);

// Ends the step. True when it was cut off (its cause is FtpCutCause's); its
// outcome is decided by now, whatever time passes after.
bool EndFtpWait();

// Why `control`'s connection was cut off, as a cause line's text
// ("STOR /usr/bin/zfp.new: meter's FTP server did not answer within 60 s"),
// or "" when it was not. With control nullptr: the last connection attempt.
std::string FtpCutCause(netbuf *control);

// Learns the control connection's socket: the one opened since the step
// began, after FtpConnect has returned it.
void RememberFtpControl(netbuf *control);

// The control connection's socket, or -1 when it is not known.
int FtpControlSocket(netbuf *control);

// For a wait run by the monitor thread itself (the keep-alive): records why
// `control`'s connection is cut off and shuts its socket down. Called with
// the monitor's lock held.
void CutFtpControl(netbuf *control, const std::string &cause);

// Forgets a control connection that is being closed: its socket and why it
// was cut off, so that a connection opened later at the same address starts
// with neither.
void ForgetFtpControl(netbuf *control);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H

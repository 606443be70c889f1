// Bounded FTP waits. ftplib blocks in read() and write() with no time limit
// of its own and retries a read that a receive time-out breaks off, so a
// stalled server would hold the run forever. Around every ftplib call the
// run arms this watchdog: a thread that, when the call's limit passes or an
// interrupting signal has been recorded, shuts the connection's sockets down
// (shutdown(2)), so that ftplib's blocked read or write returns and the call
// fails the way a closed connection makes it fail.
#ifndef METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H
#define METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H

#include <ftplib.h>
#include <stddef.h>

namespace meterupgrade {

// What an ftplib call is waiting for, and so how long it may take.
enum class FtpWait {
    Connect,  // connecting and the server's greeting: 30 s
    Reply,    // the reply to one command, or a data connection opening: 60 s
    Data,     // a data transfer moving at all: 120 s without a byte moved
    Quit,     // the reply to QUIT when the run ends: 5 s, not interrupted
};

// The limit of a wait in real seconds, before METER_UPGRADE_TIME_SCALE.
double FtpWaitSeconds(FtpWait wait);

// Arms the watchdog for the calls that follow on `control` (nullptr while
// connecting). `server` names the peer and `step` the command for the cause
// line ("meter's FTP server", "STOR /usr/bin/zfp.new"). Every socket opened
// from now on belongs to the step too (a data connection, a connection being
// made), and is shut down with the control connection.
void BeginFtpWait(netbuf *control, FtpWait wait, const char *server, const char *step);

// Within a step: now waits for `wait`, with its full limit from now on. A
// data transfer calls it with FtpWait::Data after every chunk it moves.
void ContinueFtpWait(FtpWait wait);

// Disarms the watchdog. True when it cut the step off.
bool EndFtpWait();

// Why `control`'s connection was cut off, as a cause line's text
// ("STOR /usr/bin/zfp.new: meter's FTP server did not answer within 60 s"),
// or nullptr when it was not. With control nullptr: the last connection
// attempt.
const char *FtpCutCause(netbuf *control);

// Learns the control connection's socket: the one opened since `before`
// (taken by BeginFtpWait), after FtpConnect has returned it.
void RememberFtpControl(netbuf *control);

// Forgets a control connection that is being closed: its socket and why it
// was cut off, so that a connection opened later at the same address starts
// with neither.
void ForgetFtpControl(netbuf *control);

// Stops the watchdog's thread, once no FTP call is left to make.
void StopFtpWatchdog();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_WATCHDOG_H

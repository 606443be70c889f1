// While the meter programs its Inguard (up to ten minutes, the run blocked in
// the remote-interface library): keeps the meter's FTP control connection
// alive for the Outguard step that follows, since FTP servers commonly close
// a control connection idle for five minutes, and answers an operator who
// interrupts the run that the programming cannot be stopped. The keep-alive
// is a job of the run's monitor that goes through the connection's own
// reply reader without waiting (ftplib would block the monitor thread); the
// notices are those of the run's deferred interruptions.
#ifndef METER_UPGRADE_UPGRADE_PROGRAMMING_WATCH_H
#define METER_UPGRADE_UPGRADE_PROGRAMMING_WATCH_H

#include "ftp/ftp_connection.h"

namespace meterupgrade {

// Starts the jobs: PWD on `connection` (when not nullptr) once a minute,
// each reply awaited within the reply limit, until an interrupting signal
// has come; and defers interruptions, with a notice on standard error for
// each signal that the meter is programming and must not be switched off.
void StartProgrammingWatch(FtpConnection *connection);

// Stops the jobs, once the meter has answered. A PWD still unanswered is
// awaited first (within its limit), so that its reply is not taken for the
// reply to the next command; when it does not come, the connection is cut
// off as any FTP step's would be. A signal that came meanwhile interrupts
// the run from then on.
void StopProgrammingWatch();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_PROGRAMMING_WATCH_H

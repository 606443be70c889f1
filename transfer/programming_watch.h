// While the meter programs its Inguard (up to ten minutes, the run blocked in
// the remote-interface library): keeps the meter's FTP control connection
// alive for the Outguard step that follows, since FTP servers commonly close
// a control connection idle for five minutes, and answers an operator who
// interrupts the run that the programming cannot be stopped.
#ifndef METER_UPGRADE_TRANSFER_PROGRAMMING_WATCH_H
#define METER_UPGRADE_TRANSFER_PROGRAMMING_WATCH_H

#include <ftplib.h>

namespace meterupgrade {

// Starts a thread that sends PWD on `connection` once a minute and, for each
// interrupting signal, prints on standard error that the meter is programming
// and must not be switched off.
void StartProgrammingWatch(netbuf *connection);

// Stops the thread, once the meter has answered.
void StopProgrammingWatch();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_PROGRAMMING_WATCH_H

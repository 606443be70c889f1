// The FTP control connections: to the FTP file server the images may come
// from (-r), and to the FTP server that runs on the meter itself. Every call
// on them is a step bounded on the run's monitor (ftp_watchdog.h).
#ifndef METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H
#define METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H

#include <ftplib.h>

#include "ftp/ftp_watchdog.h"

namespace meterupgrade {

// Refuses, before anything is connected, a -t or -h host text that ftplib
// cannot connect to and would crash on: an IPv6 address, or "host:port" with
// a port that is neither a number from 1 to 65535 nor a known service. Prints
// the connect-failure message and ends the run with ExitConnect.
void CheckFtpHosts();
// Reads meterHost, ftpHost, localFiles.

// Connects and logs in to the FTP file server with -h, -l and -p.
void OpenFtpServerConnection();
// Reads ftpHost, ftpUser, ftpPassword; sets ftpServerConnection.

// Connects and logs in to the meter's FTP server with its built-in account.
void OpenMeterFtpConnection();
// Reads meterHost, meterFtpUser, meterFtpPassword; sets meterFtpConnection.

// Before the Outguard step that follows the Inguard programming: the meter's
// FTP control connection was kept alive through the programming, but a
// keep-alive may have gone unanswered (and the watchdog cut the connection)
// or the server may have closed it. Asks the server (NOOP) when the
// connection is not known to be gone; when it does not answer, says so on
// standard error and logs in again as OpenMeterFtpConnection does, with its
// messages and exit statuses on failure.
void ReopenMeterFtpConnectionIfLost();
// Reads and sets meterFtpConnection.

// Logs out (QUIT, bounded to a few seconds) and closes the connection.
void CloseFtpConnection(netbuf *connection);

// "file server" or "meter's FTP server", for cause lines.
const char *FtpServerName(netbuf *connection);

// Starts a step on `connection`: forgets the last reply, so that a step that
// gets none does not show an earlier one, and arms its limit.
void BeginFtpStep(netbuf *connection, FtpWait wait, const char *step);

// Records the cause of a failed step, for ExitRun to print: why the
// monitor cut it off, or the server's refusal, or that the server closed
// the connection.
void RecordFtpFailure(netbuf *connection, const char *step);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H

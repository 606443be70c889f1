// The run's FTP logins: to the FTP file server the images may come from
// (-r), and to the FTP server that runs on the meter itself, with their
// messages and exit statuses. Every call on them is a step bounded on the
// run's monitor (ftp/ftp_connection.h).
#ifndef METER_UPGRADE_UPGRADE_FTP_LOGINS_H
#define METER_UPGRADE_UPGRADE_FTP_LOGINS_H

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
// keep-alive may have gone unanswered (and the monitor cut the connection)
// or the server may have closed it. Asks the server (NOOP) when the
// connection is not known to be gone; when it does not answer, says so on
// standard error and logs in again as OpenMeterFtpConnection does, with its
// messages and exit statuses on failure.
void ReopenMeterFtpConnectionIfLost();
// Reads and sets meterFtpConnection.

// The same without asking: logs in again only when the connection is known
// to be gone (a limit cut it off after the step it was meant for had its
// answer).
void ReopenMeterFtpConnectionIfCut();
// Reads and sets meterFtpConnection.

// Shutdown's clean-up: logs out of the file server, then of the meter's FTP
// server, each QUIT within its time limit.
void CloseFtpConnections();
// Reads and clears ftpServerConnection and meterFtpConnection.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_FTP_LOGINS_H

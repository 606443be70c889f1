// The FTP control connections: to the FTP file server the images may come
// from (-r), and to the FTP server that runs on the meter itself.
#ifndef METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H
#define METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H

namespace meterupgrade {

// Connects and logs in to the FTP file server with -h, -l and -p.
void OpenFtpServerConnection();
// Reads ftpHost, ftpUser, ftpPassword; sets ftpServerConnection.

// Connects and logs in to the meter's FTP server with its built-in account.
void OpenMeterFtpConnection();
// Reads meterHost, meterFtpUser, meterFtpPassword; sets meterFtpConnection.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_CONNECTIONS_H

// Whole-file transfers over an FTP control connection, in image mode.
//
// ftplib's FtpGet and FtpPut report success when the data connection ends,
// even when the server then answers that the transfer was aborted, and
// FtpPut prints its own text on standard output when a write falls short.
// These read the server's final reply and print nothing.
#ifndef METER_UPGRADE_TRANSFER_FTP_FILE_H
#define METER_UPGRADE_TRANSFER_FTP_FILE_H

#include <ftplib.h>

namespace meterupgrade {

// Copies remotePath into the local file localPath. Returns 1 when every byte
// was written and the server confirmed the transfer; 0 otherwise, and then
// localPath is as it was before. A remote path with a line end in it is
// refused without asking the server.
int DownloadFile(const char *localPath, const char *remotePath, netbuf *connection);

// Stores the local file localPath as remotePath. Returns 1 when every byte
// was sent and the server confirmed the transfer; 0 otherwise.
int UploadFile(const char *localPath, const char *remotePath, netbuf *connection);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_FILE_H

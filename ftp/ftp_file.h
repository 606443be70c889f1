// Whole-file transfers and file commands over an FTP control connection, in
// image mode, each a step bounded by the run's monitor (ftp_watchdog.h).
//
// ftplib's FtpGet and FtpPut report success when the data connection ends,
// even when the server then answers that the transfer was aborted, and
// FtpPut prints its own text on standard output when a write falls short.
// These read the server's final reply and print nothing on standard output;
// a failure prints its cause line on standard error.
#ifndef METER_UPGRADE_TRANSFER_FTP_FILE_H
#define METER_UPGRADE_TRANSFER_FTP_FILE_H

#include <ftplib.h>

#include "upgrade/image_check.h"

namespace meterupgrade {

// Copies remotePath into the local file localPath in the current directory.
// The bytes arrive in a file of this run's own (localPath.XXXXXX, created
// new, never through a symbolic link), which takes the name localPath only
// when every byte arrived, the count matches the size the server gave for
// SIZE (when it answered), and the server confirmed the transfer. Returns 1
// then; 0 otherwise, and then localPath is as it was before and the
// temporary file is gone. A remote path with a line end in it is refused
// without asking the server.
int DownloadFile(const char *localPath, const char *remotePath, netbuf *connection);

// Stores the checked image as remotePath. Returns 1 when every byte was
// sent, as many as the check saw in a regular file, and the server confirmed
// the transfer; 0 otherwise.
int UploadFile(CheckedImage &image, const char *remotePath, netbuf *connection);

// DELE remotePath; the result does not matter, as the file need not exist.
void DeleteRemoteFile(const char *remotePath, netbuf *connection);

// RNFR from, RNTO to. Returns 1 when renamed.
int RenameRemoteFile(const char *from, const char *to, netbuf *connection);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_FILE_H

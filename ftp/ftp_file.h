// Whole-file transfers and file commands over an FTP control connection, in
// image mode, each a step bounded by the run's monitor (ftp_connection.h).
//
// ftplib's FtpGet and FtpPut report success when the data connection ends,
// even when the server then answers that the transfer was aborted, and
// FtpPut prints its own text on standard output when a write falls short.
// These read the server's final reply and print nothing on standard output;
// a failure prints its cause line on standard error.
#ifndef METER_UPGRADE_FTP_FTP_FILE_H
#define METER_UPGRADE_FTP_FTP_FILE_H

#include <vector>

#include "ftp/ftp_connection.h"

namespace meterupgrade {

// Copies remotePath into the local file localPath in the current directory.
// The bytes arrive in a file of this run's own (localPath.XXXXXX, created
// new, never through a symbolic link), which takes the name localPath only
// when every byte arrived, the count matches the size the server gave for
// SIZE (when it answered), and the server confirmed the transfer. Returns 1
// then; 0 otherwise, and then localPath is as it was before and the
// temporary file is gone. A remote path with a line end in it is refused
// without asking the server.
int DownloadFile(const char *localPath, const char *remotePath, FtpConnection *connection);

// A local file to upload, opened and checked by the caller.
struct UploadSource {
    int fd = -1;
    // The bytes the file must give, or -1 when that is not known.
    long long size = -1;
    // The first bytes, read from fd already; sent first.
    const std::vector<char> *head = nullptr;
};

// Stores the source as remotePath. Returns 1 when every byte was sent, as
// many as the source's size, and the server confirmed the transfer; 0
// otherwise.
int UploadFile(const UploadSource &source, const char *remotePath, FtpConnection *connection);

// DELE remotePath; the result does not matter, as the file need not exist.
void DeleteRemoteFile(const char *remotePath, FtpConnection *connection);

// RNFR from, RNTO to. Returns 1 when renamed.
int RenameRemoteFile(const char *from, const char *to, FtpConnection *connection);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_FTP_FILE_H

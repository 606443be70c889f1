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

#include <string>
#include <vector>

#include "ftp/ftp_connection.h"

namespace meterupgrade {

// What became of a download.
enum class DownloadOutcome {
    Whole,     // proven whole and kept under its local name
    Failed,    // not kept; the cause is recorded
    Unproven,  // arrived, but nothing proves it whole; not kept, no cause recorded
};

// Copies remotePath into the local file localPath in the current directory.
// The bytes arrive in a file of this run's own (localPath.XXXXXX, created
// new, never through a symbolic link), which takes the name localPath only
// when the server confirmed the transfer, every byte arrived, and the copy
// is proven whole: its SHA-256 is `sha256` (lower-case hexadecimal) when one
// is given, whatever the server says of sizes; else its length is the size
// the server named (SIZE, else the size fact of MLST, else the reply that
// opens the transfer). A server can end a cut transfer with a positive
// reply, so a copy with neither is Unproven. Otherwise localPath is as it
// was before and the temporary file is gone. A remote path with a line end
// in it is refused without asking the server.
DownloadOutcome DownloadFile(const char *localPath, const char *remotePath, const char *sha256,
                             FtpConnection *connection);

// What reading a small file from the server came to.
enum class RemoteText {
    Read,
    Missing,  // the server refused it for good (550, 551, 553): no such file, or not for this account
    Failed,   // the cause is recorded
};

// Reads remotePath, at most `limit` bytes, into *text, keeping nothing on
// disk. A text that a cut transfer shortened reads as a shorter text: the
// caller's format must show it.
RemoteText ReadRemoteText(const char *remotePath, long long limit, FtpConnection *connection,
                          std::string *text);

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

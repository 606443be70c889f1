#include "transfer/ftp_file.h"

#include <stdio.h>

#include "settings/settings.h"

namespace meterupgrade {

namespace {

constexpr int kChunkSize = 64 * 1024;

// Closes the data connection and reads the server's final reply: 1 only for
// a positive completion reply.
int FinishTransfer(netbuf *data, bool copied) {
    return FtpClose(data) == 1 && copied ? 1 : 0;
}

}  // namespace

int DownloadFile(const char *localPath, const char *remotePath, netbuf *connection) {
    netbuf *data = nullptr;
    if (FtpAccess(remotePath, FTPLIB_FILE_READ, UpgradeSettings::transferMode, connection, &data) == 0) {
        return 0;
    }
    FILE *local = fopen(localPath, "wb");
    bool copied = local != nullptr;
    static char chunk[kChunkSize];
    while (copied) {
        int count = FtpRead(chunk, kChunkSize, data);
        if (count == 0) {
            break;
        }
        copied = count > 0 && fwrite(chunk, 1, static_cast<size_t>(count), local) == static_cast<size_t>(count);
    }
    if (local != nullptr && fclose(local) != 0) {
        copied = false;
    }
    return FinishTransfer(data, copied);
}

int UploadFile(const char *localPath, const char *remotePath, netbuf *connection) {
    FILE *local = fopen(localPath, "rb");
    if (local == nullptr) {
        return 0;
    }
    netbuf *data = nullptr;
    if (FtpAccess(remotePath, FTPLIB_FILE_WRITE, UpgradeSettings::transferMode, connection, &data) == 0) {
        fclose(local);
        return 0;
    }
    static char chunk[kChunkSize];
    bool copied = true;
    size_t count;
    while (copied && (count = fread(chunk, 1, sizeof chunk, local)) > 0) {
        copied = FtpWrite(chunk, static_cast<int>(count), data) == static_cast<int>(count);
    }
    copied = copied && ferror(local) == 0;
    fclose(local);
    return FinishTransfer(data, copied);
}

}  // namespace meterupgrade

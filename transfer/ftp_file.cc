#include "transfer/ftp_file.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "console/live_display.h"
#include "settings/settings.h"
#include "transfer/socket_options.h"
#include "transfer/transfer_meter.h"

namespace meterupgrade {

namespace {

// One chunk of an image on its way between the file and the data connection.
constexpr int kChunkSize = 64 * 1024;
char chunk[kChunkSize];

// Starts a transfer of remotePath: has ftplib report it to the terminal and
// opens its data connection. Returns nullptr when the server refused.
netbuf *OpenTransfer(const char *remotePath, int type, netbuf *connection, TransferMeter *meter) {
    WatchTransfer(connection, meter);
    netbuf *data = nullptr;
    if (FtpAccess(remotePath, type, UpgradeSettings::transferMode, connection, &data) == 0) {
        StopWatchingTransfer(connection);
        return nullptr;
    }
    return data;
}

// Closes the data connection and reads the server's final reply: 1 only for
// a positive completion reply.
int FinishTransfer(netbuf *connection, netbuf *data, bool copied) {
    const int confirmed = FtpClose(data);
    StopWatchingTransfer(connection);
    return confirmed == 1 && copied ? 1 : 0;
}

}  // namespace

int DownloadFile(const char *localPath, const char *remotePath, netbuf *connection) {
    // The path goes into an FTP command line as it stands: a line end in it
    // would smuggle further commands to the server.
    if (strpbrk(remotePath, "\r\n") != nullptr) {
        return 0;
    }
    TransferMeter meter;
    unsigned int size = 0;
    if (LiveDisplayEnabled() && FtpSize(remotePath, &size, UpgradeSettings::transferMode, connection) == 1) {
        meter.total = size;
    }
    netbuf *data = OpenTransfer(remotePath, FTPLIB_FILE_READ, connection, &meter);
    if (data == nullptr) {
        return 0;
    }
    // The image arrives under a temporary name and takes its own only when
    // whole, so a broken transfer never leaves a truncated image that a later
    // run could take for a complete one, nor spoils an earlier copy.
    std::string partial = std::string(localPath) + ".part";
    FILE *local = fopen(partial.c_str(), "wb");
    bool copied = local != nullptr;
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
    const int result = FinishTransfer(connection, data, copied);
    if (result != 1 || rename(partial.c_str(), localPath) != 0) {
        unlink(partial.c_str());
        return 0;
    }
    return 1;
}

int UploadFile(const char *localPath, const char *remotePath, netbuf *connection) {
    FILE *local = fopen(localPath, "rb");
    if (local == nullptr) {
        return 0;
    }
    struct stat status;
    TransferMeter meter;
    if (fstat(fileno(local), &status) == 0) {
        meter.total = static_cast<long long>(status.st_size);
    }
    const SocketSnapshot socketsBefore = OpenSockets();
    netbuf *data = OpenTransfer(remotePath, FTPLIB_FILE_WRITE, connection, &meter);
    if (data == nullptr) {
        fclose(local);
        return 0;
    }
    TuneUploadSocket(socketsBefore);
    bool copied = true;
    size_t count;
    while (copied && (count = fread(chunk, 1, sizeof chunk, local)) > 0) {
        copied = FtpWrite(chunk, static_cast<int>(count), data) == static_cast<int>(count);
    }
    copied = copied && ferror(local) == 0;
    fclose(local);
    return FinishTransfer(connection, data, copied);
}

}  // namespace meterupgrade

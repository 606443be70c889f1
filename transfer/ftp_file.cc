#include "transfer/ftp_file.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <string>

#include "driver/live_display.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// One chunk of an image on its way between the file and the data connection.
constexpr int kChunkSize = 64 * 1024;
char chunk[kChunkSize];

using Clock = std::chrono::steady_clock;

// A transfer's live status on the terminal: bytes done, total, percent, rate.
struct TransferMeter {
    long long total;  // bytes, or -1 when not known
    Clock::time_point start;
    Clock::time_point lastShown;
};

// "812 B", "14.2 KiB", "63.9 MiB", "1.50 GiB".
void FormatBytes(char *text, size_t size, double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    snprintf(text, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

// ftplib calls this on the data connection every few chunks and whenever it
// has been idle for a while, so a stalled transfer shows its falling rate.
int ShowTransfer(netbuf *, fsz_t done, void *argument) {
    auto *meter = static_cast<TransferMeter *>(argument);
    const Clock::time_point now = Clock::now();
    if (now - meter->lastShown < std::chrono::milliseconds(100)) {
        return 1;
    }
    meter->lastShown = now;
    const double seconds = std::chrono::duration<double>(now - meter->start).count();
    char doneText[32], totalText[32], rateText[32], status[128];
    FormatBytes(doneText, sizeof doneText, static_cast<double>(done));
    FormatBytes(rateText, sizeof rateText, seconds > 0 ? static_cast<double>(done) / seconds : 0);
    if (meter->total > 0) {
        FormatBytes(totalText, sizeof totalText, static_cast<double>(meter->total));
        snprintf(status, sizeof status, "%s of %s (%d%%), %s/s", doneText, totalText,
                 static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(meter->total)), rateText);
    } else {
        snprintf(status, sizeof status, "%s, %s/s", doneText, rateText);
    }
    ShowProgressStatus(status);
    return 1;
}

// Has ftplib report the next transfer on this connection to the terminal.
void WatchTransfer(netbuf *connection, TransferMeter *meter) {
    if (!LiveDisplayEnabled()) {
        return;
    }
    meter->start = Clock::now();
    FtpCallbackOptions options = {ShowTransfer, meter, 256 * 1024, 500};
    FtpSetCallback(&options, connection);
}

// ftplib waits on its sockets with select(), so they all sit below
// FD_SETSIZE; the data connection's socket is searched for there.
using DescriptorSet = std::bitset<FD_SETSIZE>;

DescriptorSet OpenSockets() {
    DescriptorSet sockets;
    struct stat status;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.set(static_cast<size_t>(fd));
        }
    }
    return sockets;
}

// Turns Nagle's algorithm off on an upload's data connection, as other FTP
// clients do: with it on, the tail of each chunk waits for the previous
// chunk's acknowledgement, and a fast link runs about a tenth slower. ftplib
// does not show the connection's socket: it is the one socket opened since
// `before` was taken.
void SendWithoutDelay(const DescriptorSet &before) {
    const DescriptorSet opened = OpenSockets() & ~before;
    if (opened.count() != 1) {
        return;
    }
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (opened.test(static_cast<size_t>(fd))) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }
}

// Starts a transfer of remotePath: has ftplib report it to the terminal and
// opens its data connection. Returns nullptr when the server refused.
netbuf *OpenTransfer(const char *remotePath, int type, netbuf *connection, TransferMeter *meter) {
    WatchTransfer(connection, meter);
    netbuf *data = nullptr;
    if (FtpAccess(remotePath, type, UpgradeSettings::transferMode, connection, &data) == 0) {
        FtpClearCallback(connection);
        return nullptr;
    }
    return data;
}

// Closes the data connection and reads the server's final reply: 1 only for
// a positive completion reply.
int FinishTransfer(netbuf *connection, netbuf *data, bool copied) {
    const int confirmed = FtpClose(data);
    FtpClearCallback(connection);
    return confirmed == 1 && copied ? 1 : 0;
}

}  // namespace

int DownloadFile(const char *localPath, const char *remotePath, netbuf *connection) {
    // The path goes into an FTP command line as it stands: a line end in it
    // would smuggle further commands to the server.
    if (strpbrk(remotePath, "\r\n") != nullptr) {
        return 0;
    }
    TransferMeter meter = {-1, {}, {}};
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
    TransferMeter meter = {fstat(fileno(local), &status) == 0 ? static_cast<long long>(status.st_size) : -1, {}, {}};
    const DescriptorSet socketsBefore = OpenSockets();
    netbuf *data = OpenTransfer(remotePath, FTPLIB_FILE_WRITE, connection, &meter);
    if (data == nullptr) {
        fclose(local);
        return 0;
    }
    SendWithoutDelay(socketsBefore);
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

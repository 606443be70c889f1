#include "ftp/transfer_meter.h"

#include <stdio.h>

#include "console/live_display.h"
#include "ftp/sockets.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// ftplib calls this on the data connection every few chunks and whenever it
// has been idle for a while, so a stalled transfer shows its falling rate.
int ShowTransfer(netbuf *, fsz_t done, void *argument) {
    auto *meter = static_cast<TransferMeter *>(argument);
    const Clock::time_point now = Clock::now();
    if (now - meter->lastShown < std::chrono::milliseconds(100)) {
        return 1;
    }
    meter->lastShown = now;
    char status[128];
    FormatTransferStatus(status, sizeof status, static_cast<long long>(done), meter->total,
                         std::chrono::duration<double>(now - meter->start).count());
    ShowProgressStatus(status);
    return 1;
}

}  // namespace

void FormatBytes(char *text, size_t size, double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    snprintf(text, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

void FormatTransferStatus(char *text, size_t size, long long done, long long total, double seconds) {
    char doneText[32], totalText[32], rateText[32];
    FormatBytes(doneText, sizeof doneText, static_cast<double>(done));
    FormatBytes(rateText, sizeof rateText, seconds > 0 ? static_cast<double>(done) / seconds : 0);
    if (total > 0) {
        FormatBytes(totalText, sizeof totalText, static_cast<double>(total));
        snprintf(text, size, "%s of %s (%d%%), %s/s", doneText, totalText,
                 static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)), rateText);
    } else {
        snprintf(text, size, "%s, %s/s", doneText, rateText);
    }
}

void WatchTransfer(netbuf *connection, TransferMeter *meter) {
    // With a callback set, ftplib waits on the data connection with
    // select(), which cannot take a descriptor at or above FD_SETSIZE: a
    // process that inherited many descriptors moves its images unwatched.
    if (!LiveDisplayEnabled() || !NextSocketFitsSelect()) {
        return;
    }
    meter->start = Clock::now();
    FtpCallbackOptions options = {ShowTransfer, meter, 256 * 1024, 500};
    FtpSetCallback(&options, connection);
}

void StopWatchingTransfer(netbuf *connection) {
    FtpClearCallback(connection);
}

}  // namespace meterupgrade

// A transfer's live status on the terminal: bytes done, the total when known,
// the percentage and the rate, e.g. "1.5 MiB of 8.0 MiB (18%), 1.2 MiB/s".
#ifndef METER_UPGRADE_FTP_TRANSFER_METER_H
#define METER_UPGRADE_FTP_TRANSFER_METER_H

#include <ftplib.h>
#include <stddef.h>

#include <chrono>

namespace meterupgrade {

struct TransferMeter {
    long long total = -1;  // bytes, or -1 when not known
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastShown;
};

// "812 B", "14.2 KiB", "63.9 MiB", "1.5 GiB".
void FormatBytes(char *text, size_t size, double bytes);

// The status of a transfer that has moved `done` bytes of `total` (-1 when
// not known) in `seconds`.
void FormatTransferStatus(char *text, size_t size, long long done, long long total, double seconds);

// Has ftplib report the next transfer on `connection` to the terminal through
// `meter`, which must outlive it. Does nothing unless live display is on and
// the data connection's socket will sit below FD_SETSIZE.
void WatchTransfer(netbuf *connection, TransferMeter *meter);

// Stops reporting transfers on `connection`.
void StopWatchingTransfer(netbuf *connection);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_TRANSFER_METER_H

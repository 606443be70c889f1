// The sockets ftplib opens without showing them: a control connection's,
// learned once when it is made, and a transfer's data connection, learned
// once per transfer; and the options an upload's data connection gets.
// OpenSocketList is the one place that looks through the process's
// descriptors, whatever their numbers.
#ifndef METER_UPGRADE_FTP_SOCKETS_H
#define METER_UPGRADE_FTP_SOCKETS_H

#include <vector>

namespace meterupgrade {

// The sockets open in this process, in ascending order, whatever their
// numbers (from /proc/self/fd).
std::vector<int> OpenSocketList();

// The sockets open now that were not open in `before`.
std::vector<int> SocketsOpenedSince(const std::vector<int> &before);

// The one socket opened since `before`, or -1 when there is not exactly one.
int NewSocket(const std::vector<int> &before);

// True when the next socket this process opens gets a number below
// FD_SETSIZE: it takes the lowest free descriptor, and ftplib can wait on it
// with select() only below that limit (glibc aborts the process otherwise).
bool NextSocketFitsSelect();

// Tunes an upload's data socket for sending a large file: no Nagle delay,
// and a congestion control made for long, lossy paths when the kernel
// offers one.
void TuneUploadSocket(int fd);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_SOCKETS_H

// Options on an upload's data connection, which ftplib opens without showing
// its socket: the socket is found as the one opened since a snapshot.
#ifndef METER_UPGRADE_TRANSFER_SOCKET_OPTIONS_H
#define METER_UPGRADE_TRANSFER_SOCKET_OPTIONS_H

#include <sys/select.h>

#include <bitset>

namespace meterupgrade {

// The sockets open in this process below FD_SETSIZE, where ftplib's sockets
// sit since it waits on them with select().
using SocketSnapshot = std::bitset<FD_SETSIZE>;
SocketSnapshot OpenSockets();

// True when the next socket this process opens gets a number below
// FD_SETSIZE: it takes the lowest free descriptor, and ftplib can wait on it
// with select() only below that limit (glibc aborts the process otherwise).
bool NextSocketFitsSelect();

// The one socket opened since `before`, or -1 when there is not exactly one.
int NewSocket(const SocketSnapshot &before);

// Tunes the one socket opened since `before` for sending a large file: no
// Nagle delay, and a congestion control made for long, lossy paths when the
// kernel offers one. Does nothing when no single new socket is found.
void TuneUploadSocket(const SocketSnapshot &before);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_SOCKET_OPTIONS_H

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

// Tunes the one socket opened since `before` for sending a large file: no
// Nagle delay, and a congestion control made for long, lossy paths when the
// kernel offers one. Does nothing when no single new socket is found.
void TuneUploadSocket(const SocketSnapshot &before);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_SOCKET_OPTIONS_H

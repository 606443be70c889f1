// How much of an upload has reached the server: bytes the server's side has
// acknowledged, while the rest still waits in this side's send queue. A slow
// server that reads the file at its own pace shows progress this way, also
// after the last write and while its final reply is awaited.
#ifndef METER_UPGRADE_FTP_SEND_QUEUE_H
#define METER_UPGRADE_FTP_SEND_QUEUE_H

namespace meterupgrade {

// The bytes of the TCP socket fd that the peer has acknowledged (TCP_INFO);
// on a kernel that does not tell, `written` (the bytes handed to the socket)
// less those still in its send queue (SIOCOUTQ). -1 for a socket that can
// tell neither.
long long DeliveredBytes(int fd, long long written);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_SEND_QUEUE_H

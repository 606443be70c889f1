#include "ftp/send_queue.h"

// The kernel's own tcp_info: the C library's lacks the acknowledged byte
// count. It cannot share a file with <netinet/tcp.h>.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace meterupgrade {

long long DeliveredBytes(int fd, long long written) {
    tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return static_cast<long long>(info.tcpi_bytes_acked);
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0) {
        return written - queued;
    }
    return -1;
}

}  // namespace meterupgrade

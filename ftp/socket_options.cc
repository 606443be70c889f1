#include "ftp/socket_options.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace meterupgrade {

namespace {

// BBR keeps a long, lossy path (a meter on cellular backhaul) near its rate,
// where loss-based congestion control (cubic) falls to about half of it.
constexpr char kUploadCongestionControl[] = "bbr";

void Tune(int fd) {
    // With Nagle's algorithm on, the tail of each chunk waits for the previous
    // chunk's acknowledgement, and a fast link runs about a tenth slower.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Refused when the kernel has no BBR module or does not allow it to this
    // process (net.ipv4.tcp_allowed_congestion_control): the system's default
    // then stays, which is all the upload needs.
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kUploadCongestionControl, strlen(kUploadCongestionControl));
}

}  // namespace

SocketSnapshot OpenSockets() {
    SocketSnapshot sockets;
    struct stat status;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.set(static_cast<size_t>(fd));
        }
    }
    return sockets;
}

bool NextSocketFitsSelect() {
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            return true;
        }
    }
    return false;
}

int NewSocket(const SocketSnapshot &before) {
    const SocketSnapshot opened = OpenSockets() & ~before;
    if (opened.count() != 1) {
        return -1;
    }
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (opened.test(static_cast<size_t>(fd))) {
            return fd;
        }
    }
    return -1;
}

void TuneUploadSocket(const SocketSnapshot &before) {
    const int fd = NewSocket(before);
    if (fd >= 0) {
        Tune(fd);
    }
}

}  // namespace meterupgrade

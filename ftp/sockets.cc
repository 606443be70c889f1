#include "ftp/sockets.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

namespace meterupgrade {

namespace {

// BBR keeps a long, lossy path (a meter on cellular backhaul) near its rate,
// where loss-based congestion control (cubic) falls to about half of it.
constexpr char kUploadCongestionControl[] = "bbr";

}  // namespace

std::vector<int> OpenSocketList() {
    std::vector<int> sockets;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return sockets;
    }
    struct stat status;
    while (const struct dirent *entry = readdir(directory)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != dirfd(directory) &&
            fstat(static_cast<int>(fd), &status) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.push_back(static_cast<int>(fd));
        }
    }
    closedir(directory);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

std::vector<int> SocketsOpenedSince(const std::vector<int> &before) {
    std::vector<int> opened;
    const std::vector<int> now = OpenSocketList();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(opened));
    return opened;
}

int NewSocket(const std::vector<int> &before) {
    const std::vector<int> opened = SocketsOpenedSince(before);
    return opened.size() == 1 ? opened[0] : -1;
}

bool NextSocketFitsSelect() {
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            return true;
        }
    }
    return false;
}

void TuneUploadSocket(int fd) {
    // With Nagle's algorithm on, the tail of each chunk waits for the previous
    // chunk's acknowledgement, and a fast link runs about a tenth slower.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Refused when the kernel has no BBR module or does not allow it to this
    // process (net.ipv4.tcp_allowed_congestion_control): the system's default
    // then stays, which is all the upload needs.
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kUploadCongestionControl, strlen(kUploadCongestionControl));
}

}  // namespace meterupgrade

#include "upgrade/meter_lock.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "console/visible_text.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// A holder that ends between a failed bind and the connect leaves the name
// free, and a fleet runner's probe (a bind, not listening) holds it for a
// moment: bind again, this many times at most, this long apart.
constexpr int kAttempts = 5;
constexpr useconds_t kPauseMicroseconds = 20000;

// The abstract socket address "\0meter-upgrade/<name>"; *length gets its
// length (an abstract name is not NUL-terminated).
bool LockAddress(const std::string &name, sockaddr_un *address, socklen_t *length) {
    const std::string path = std::string(1, '\0') + "meter-upgrade/" + name;
    if (path.size() > sizeof address->sun_path) {
        return false;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

// The inode of the socket listening on the abstract name `name`, from this
// network namespace's list of Unix sockets; 0 when none is found.
unsigned long ListeningInode(const std::string &name) {
    FILE *list = fopen("/proc/net/unix", "re");
    if (list == nullptr) {
        return 0;
    }
    // "Num: RefCount Protocol Flags Type St Inode Path", the path of an
    // abstract name shown with '@' for its leading NUL.
    const std::string path = "@meter-upgrade/" + name;
    char line[512];
    unsigned long found = 0;
    while (found == 0 && fgets(line, sizeof line, list) != nullptr) {
        unsigned long flags = 0, inode = 0;
        unsigned type = 0, state = 0;
        int end = 0;
        if (sscanf(line, "%*s %*x %*x %lx %x %x %lu %n", &flags, &type, &state, &inode, &end) == 4 &&
            (flags & 0x10000) != 0 && type == SOCK_STREAM &&
            strncmp(line + end, path.c_str(), path.size()) == 0 && line[end + path.size()] == '\n') {
            found = inode;
        }
    }
    fclose(list);
    return found;
}

// Whether process `pid` holds the socket `inode` open.
bool HoldsSocket(const char *pid, unsigned long inode) {
    const std::string folder = std::string("/proc/") + pid + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (fds == nullptr) {
        return false;
    }
    char wanted[64];
    snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    bool holds = false;
    for (dirent *entry; !holds && (entry = readdir(fds)) != nullptr;) {
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        holds = size > 0 && static_cast<size_t>(size) == strlen(wanted) && memcmp(target, wanted, size) == 0;
    }
    closedir(fds);
    return holds;
}

// The PID of the process that listens on the lock, read from /proc: this
// user's processes (every one's, for root). 0 when it is not found.
pid_t ListenerFromProc(const std::string &name) {
    const unsigned long inode = ListeningInode(name);
    DIR *processes = inode != 0 ? opendir("/proc") : nullptr;
    if (processes == nullptr) {
        return 0;
    }
    pid_t pid = 0;
    for (dirent *entry; pid == 0 && (entry = readdir(processes)) != nullptr;) {
        if (isdigit(static_cast<unsigned char>(entry->d_name[0])) && HoldsSocket(entry->d_name, inode)) {
            pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        }
    }
    closedir(processes);
    return pid;
}

// The PID of the process listening on the lock, 0 when it cannot be told,
// -1 when nobody listens any more. The holder never accepts: a connection
// learns its PID (SO_PEERCRED) and stays in its queue, and once the queue
// is full (two at backlog 1) /proc is asked instead.
pid_t HolderPid(const std::string &name, const sockaddr_un &address, socklen_t length) {
    // Not blocking: a full queue would hold a blocking connect for ever.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return 0;
    }
    pid_t pid = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
            pid = credentials.pid;
        }
    } else if (errno == ECONNREFUSED) {
        pid = -1;
    } else if (errno == EAGAIN) {
        pid = ListenerFromProc(name);
    }
    close(fd);
    return pid;
}

}  // namespace

std::string MeterLockName(const char *host) {
    std::string name = host;
    // ftplib takes "host:port"; the port does not make another meter.
    const size_t colon = name.find(':');
    if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
        name.erase(colon);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &addresses) != 0 || addresses == nullptr) {
        return name;
    }
    char dotted[INET_ADDRSTRLEN] = "";
    getnameinfo(addresses->ai_addr, addresses->ai_addrlen, dotted, sizeof dotted, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(addresses);
    return *dotted != '\0' ? dotted : name;
}

void LockMeter() {
    const std::string name = MeterLockName(settings.meterHost);
    const std::string shown = VisibleText(name);
    sockaddr_un address;
    socklen_t length = 0;
    if (!LockAddress(name, &address, &length)) {
        PrintCause("%s: the host name is too long", shown.c_str());
        ExitRun(ExitConnect);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Kept open to the end of the process, which releases it.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
            listen(fd, 1) == 0) {
            return;
        }
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (error != EADDRINUSE) {
            PrintCause("%s: the run's lock on the meter: %s", shown.c_str(), strerror(error));
            ExitRun(ExitConnect);
        }
        const pid_t pid = HolderPid(name, address, length);
        if (pid > 0) {
            PrintCause("%s: another run (PID %ld) is upgrading this meter", shown.c_str(),
                       static_cast<long>(pid));
            ExitRun(ExitConnect);
        }
        if (pid == 0) {
            break;
        }
        usleep(kPauseMicroseconds);
    }
    PrintCause("%s: another run is upgrading this meter", shown.c_str());
    ExitRun(ExitConnect);
}

}  // namespace meterupgrade

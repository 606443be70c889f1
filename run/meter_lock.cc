#include "run/meter_lock.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "console/visible_text.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// A holder that ends between a failed bind and the connect leaves the name
// free, and one whose queue of connections is full (runs started at once)
// empties it in a moment: try again, this many times at most, pausing
// kPause after a full queue.
constexpr int kAttempts = 50;
constexpr auto kPause = std::chrono::milliseconds(20);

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

// The PID of the process listening on the lock, 0 when it cannot be told
// (its queue of connections is full, for now), -1 when nobody listens any
// more.
pid_t HolderPid(const sockaddr_un &address, socklen_t length) {
    // Not blocking: the holder never accepts, and a full queue would hold a
    // blocking connect for ever.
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
    }
    close(fd);
    return pid;
}

// Accepts and closes each connection to the lock, for as long as the process
// lives: another run connects only to learn this one's PID (SO_PEERCRED,
// known from its connect), and connections left in the queue would fill it,
// after which no run could learn it.
void *TurnAway(void *argument) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    for (;;) {
        const int visitor = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (visitor >= 0) {
            close(visitor);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return nullptr;
        }
    }
}

// Starts TurnAway on its own thread, with every signal blocked there, so
// the kernel delivers them to the run's own threads.
void StartTurningAway(int fd) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, TurnAway, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) ==
        0) {
        pthread_detach(thread);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
            StartTurningAway(fd);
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
        const pid_t pid = HolderPid(address, length);
        if (pid > 0) {
            PrintCause("%s: another run (PID %ld) is upgrading this meter", shown.c_str(),
                       static_cast<long>(pid));
            ExitRun(ExitConnect);
        }
        if (pid == 0) {
            std::this_thread::sleep_for(kPause);
        }
    }
    PrintCause("%s: another run is upgrading this meter", shown.c_str());
    ExitRun(ExitConnect);
}

}  // namespace meterupgrade

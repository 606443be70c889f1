#include "upgrade/programming_watch.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "run/cause.h"
#include "run/interruption.h"
#include "run/monitor.h"
#include "run/time_limits.h"
#include "ftp/ftp_connections.h"
#include "ftp/ftp_watchdog.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// How often the job looks for a new signal and for the keep-alive's reply.
constexpr std::chrono::milliseconds kTick(100);

// The keep-alive's state, guarded by the monitor's lock: the job reads and
// writes it on the monitor thread, Start and Stop on the main thread.
struct KeepAlive {
    netbuf *connection = nullptr;
    int socket = -1;  // the control connection's, -1 once it is of no more use
    bool awaiting = false;
    std::string reply;       // what has come of the reply so far
    Clock::time_point next;  // the next PWD or, while awaiting, the reply's deadline
};

KeepAlive keepAlive;
int signalsSeen = 0;
MonitorJob watch;

// True once `reply` holds a whole FTP reply: a line that starts with three
// digits and a space (the last line of a multi-line reply, too).
bool WholeReply(const std::string &reply) {
    size_t start = 0;
    for (size_t end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start >= 4 && isdigit(static_cast<unsigned char>(reply[start])) &&
            isdigit(static_cast<unsigned char>(reply[start + 1])) &&
            isdigit(static_cast<unsigned char>(reply[start + 2])) && reply[start + 3] == ' ') {
            return true;
        }
    }
    return false;
}

// Takes what has arrived of the reply without waiting, from the socket
// itself: ftplib has read the reply to the last command it sent, and a
// server sends nothing unasked, so nothing of this reply waits in ftplib's
// buffer, nor is anything of its own taken from it. False once the
// connection has ended or failed: no further keep-alive is sent on it.
bool ReadReply(KeepAlive &k) {
    char buffer[512];
    for (;;) {
        const ssize_t count = recv(k.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            k.reply.append(buffer, static_cast<size_t>(count));
            continue;
        }
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Reads the reply that may have come: done when it is whole, the connection
// cut off when its limit has passed, forgotten when the connection ended.
void CheckReply(KeepAlive &k, Clock::time_point now) {
    if (!ReadReply(k)) {
        k.socket = -1;
    } else if (WholeReply(k.reply)) {
        k.awaiting = false;
        k.next = now + ScaledLimit(kKeepAliveSeconds);
    } else if (now >= k.next) {
        char cause[256];
        snprintf(cause, sizeof cause, "PWD: %s did not answer within %g s", FtpServerName(k.connection),
                 static_cast<double>(ScaledLimit(kFtpReplySeconds).count()) / 1000.0);
        CutFtpControl(k.connection, cause);
        k.socket = -1;
    }
}

void SendKeepAlive(KeepAlive &k, Clock::time_point now) {
    static const char command[] = "PWD\r\n";
    if (send(k.socket, command, sizeof command - 1, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof command - 1)) {
        k.socket = -1;
        return;
    }
    k.awaiting = true;
    k.reply.clear();
    k.next = now + ScaledLimit(kFtpReplySeconds);
}

void Tick() {
    // One notice for every signal, however close together they came.
    for (const int count = InterruptionCount(); signalsSeen < count; ++signalsSeen) {
        PrintCause(
            "the meter is programming its Inguard and must not be switched off; "
            "the run stops as soon as the meter answers");
    }
    KeepAlive &k = keepAlive;
    if (k.socket < 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (k.awaiting) {
        CheckReply(k, now);
    } else if (signalsSeen == 0 && now >= k.next) {
        // After an interruption no further step needs the connection.
        SendKeepAlive(k, now);
    }
}

}  // namespace

void StartProgrammingWatch(netbuf *connection) {
    const int socket = connection != nullptr ? FtpControlSocket(connection) : -1;
    {
        auto lock = MonitorLock();
        keepAlive = KeepAlive();
        keepAlive.connection = connection;
        keepAlive.socket = socket;
        keepAlive.next = Clock::now() + ScaledLimit(kKeepAliveSeconds);
        signalsSeen = 0;
    }
    watch.Start(kTick, Tick);
}

void StopProgrammingWatch() {
    watch.Stop();
    // The main thread finishes a keep-alive under way: its reply must not be
    // left for ftplib to take as the next command's. An interrupted run
    // sends no further command but QUIT, whose reply does not matter.
    for (;;) {
        int socket;
        {
            auto lock = MonitorLock();
            KeepAlive &k = keepAlive;
            if (k.socket >= 0 && k.awaiting && InterruptingSignal() == 0) {
                CheckReply(k, Clock::now());
            }
            if (k.socket < 0 || !k.awaiting || InterruptingSignal() != 0) {
                return;
            }
            socket = k.socket;
        }
        pollfd entry = {socket, POLLIN, 0};
        poll(&entry, 1, 100);
    }
}

}  // namespace meterupgrade

// libriduda.so.1: the meter's remote-interface calls, speaking the line
// protocol of docs/remote-protocol.md over one TCP connection.
//
// Every read and write waits through poll() against a deadline taken from
// the monotonic clock, so no call blocks for longer than its time-out. A call
// that gives up in the middle of a reply (time-out, closed connection,
// broken framing) cannot know where the next reply starts, so it marks the
// connection out of step and every later call on it fails without sending.

#include "remote/riduda.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define REM_EXPORT __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Longest line either side may send, not counting the CR LF or LF that ends it.
constexpr size_t kMaxLine = 4096;
// Most data lines a reply may carry before its prompt.
constexpr int kMaxDataLines = 64;
constexpr int kDefaultReplySeconds = 10;
constexpr int kWriteReplySeconds = 5;
constexpr int kConnectSeconds = 10;
// Room for one line at its longest with CR LF, plus whatever arrives after it
// in the same read.
constexpr size_t kBufferSize = 2 * (kMaxLine + 2);

struct Connection {
    RemoteConnection shared;  // first member: the caller's pointer points here
    int fd;
    bool inStep;
    size_t buffered;
    char buffer[kBufferSize];
};

static_assert(std::is_standard_layout<Connection>::value,
              "the record must be standard layout for the pointer cast");
static_assert(offsetof(Connection, shared) == 0, "the shared record comes first");

Connection *owner(RemoteConnection *connection) {
    return reinterpret_cast<Connection *>(connection);
}

enum class Prompt { Accepted, Refused, Failed };

// Milliseconds from now until the deadline, rounded up, for poll().
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready for `events` (or reports an error or hang-up, which
// the following recv/send/getsockopt then tells apart). False on time-out.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, millisecondsLeft(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            return false;
        }
    }
}

Clock::time_point secondsFromNow(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds);
}

bool breakStep(Connection &c) {
    c.inStep = false;
    return false;
}

// Sends all `length` bytes. Gives up, and leaves the connection out of step,
// when the peer accepts no byte for `stallSeconds` or the connection fails.
bool sendAll(Connection &c, const char *data, size_t length, int stallSeconds) {
    auto deadline = secondsFromNow(stallSeconds);
    while (length > 0) {
        const ssize_t sent = send(c.fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            deadline = secondsFromNow(stallSeconds);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(c.fd, POLLOUT, deadline)) {
                return breakStep(c);
            }
            continue;
        }
        return breakStep(c);
    }
    return true;
}

// Reads one line into `line` (room for kMaxLine + 1 bytes, zero-terminated),
// without its LF and a CR right before it. A line over kMaxLine bytes, a NUL
// byte, a closed connection or the deadline passing breaks the step.
bool readLine(Connection &c, Clock::time_point deadline, char *line, size_t *length) {
    for (;;) {
        const void *end = memchr(c.buffer, '\n', c.buffered);
        if (end != nullptr) {
            const size_t taken = static_cast<size_t>(static_cast<const char *>(end) - c.buffer) + 1;
            size_t size = taken - 1;
            if (size > 0 && c.buffer[size - 1] == '\r') {
                --size;
            }
            if (size > kMaxLine || memchr(c.buffer, '\0', size) != nullptr) {
                return breakStep(c);
            }
            memcpy(line, c.buffer, size);
            line[size] = '\0';
            *length = size;
            c.buffered -= taken;
            memmove(c.buffer, c.buffer + taken, c.buffered);
            return true;
        }
        // No line end yet: all buffered bytes belong to the line being read.
        // kMaxLine + 1 leaves room for a CR still waiting for its LF.
        if (c.buffered > kMaxLine + 1 || memchr(c.buffer, '\0', c.buffered) != nullptr) {
            return breakStep(c);
        }
        if (!waitReady(c.fd, POLLIN, deadline)) {
            return breakStep(c);
        }
        const ssize_t got = recv(c.fd, c.buffer + c.buffered, kBufferSize - c.buffered, 0);
        if (got > 0) {
            c.buffered += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return breakStep(c);
        }
    }
}

// Reads one reply: data lines up to its prompt. Counts the data lines and,
// when `firstData` is given (room for kMaxLine + 1 bytes), keeps the first.
bool readReply(Connection &c, Clock::time_point deadline, Prompt *prompt, int *dataLines,
               char *firstData, size_t *firstLength) {
    char line[kMaxLine + 1];
    size_t length = 0;
    *dataLines = 0;
    for (;;) {
        if (!readLine(c, deadline, line, &length)) {
            return false;
        }
        if (length >= 2 && line[1] == '>' && (line[0] == '=' || line[0] == '?' || line[0] == '!')) {
            // Data lines never begin like a prompt, so anything more after
            // the two characters is no reply this library understands.
            if (length != 2) {
                return breakStep(c);
            }
            *prompt = line[0] == '=' ? Prompt::Accepted
                      : line[0] == '?' ? Prompt::Refused
                                       : Prompt::Failed;
            return true;
        }
        if (++*dataLines > kMaxDataLines) {
            return breakStep(c);
        }
        if (*dataLines == 1 && firstData != nullptr) {
            memcpy(firstData, line, length + 1);
            *firstLength = length;
        }
    }
}

// True when the connection may carry a new request. The meter speaks only in
// answer to a line, so bytes already waiting (or a closed connection) mean the
// replies no longer match the requests.
bool readyForRequest(Connection &c) {
    if (!c.inStep) {
        return false;
    }
    if (c.buffered > 0) {
        return breakStep(c);
    }
    pollfd entry{c.fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) {
        return breakStep(c);
    }
    return true;
}

// Seconds to wait for the reply to this request. A set requestFlag applies
// to one request only, so it is cleared here whatever becomes of the request.
int takeReplySeconds(RemoteConnection *connection) {
    int seconds = kDefaultReplySeconds;
    if (connection->requestFlag == 1 && connection->replyTimeout > 0) {
        seconds = connection->replyTimeout;
    }
    connection->requestFlag = 0;
    return seconds;
}

// Builds "<word> <argument>\n" into `line` (room for kMaxLine + 2 bytes).
// False when the argument holds a line end or the line would be too long.
bool buildRequest(const char *word, const char *argument, char *line, size_t *length) {
    const size_t wordLength = strlen(word);
    const size_t argumentLength = strlen(argument);
    if (strpbrk(argument, "\r\n") != nullptr || wordLength + 1 + argumentLength > kMaxLine) {
        return false;
    }
    memcpy(line, word, wordLength);
    line[wordLength] = ' ';
    memcpy(line + wordLength + 1, argument, argumentLength);
    *length = wordLength + 1 + argumentLength;
    line[(*length)++] = '\n';
    return true;
}

// Sends one request line and reads its reply within `seconds`.
bool exchange(Connection &c, const char *line, size_t length, int seconds, Prompt *prompt,
              int *dataLines, char *firstData, size_t *firstLength) {
    if (!readyForRequest(c) || !sendAll(c, line, length, seconds)) {
        return false;
    }
    return readReply(c, secondsFromNow(seconds), prompt, dataLines, firstData, firstLength);
}

// Sends a request with one argument; succeeds when the reply is `=>`.
int simpleRequest(const char *word, const char *argument, RemoteConnection *connection) {
    if (connection == nullptr) {
        return 0;
    }
    const int seconds = takeReplySeconds(connection);
    char line[kMaxLine + 2];
    size_t length = 0;
    if (argument == nullptr || !buildRequest(word, argument, line, &length)) {
        return 0;
    }
    Prompt prompt;
    int dataLines = 0;
    if (!exchange(*owner(connection), line, length, seconds, &prompt, &dataLines, nullptr, nullptr)) {
        return 0;
    }
    return prompt == Prompt::Accepted ? 1 : 0;
}

// Opens a TCP connection to one resolved address before the deadline, or -1.
int connectTo(const addrinfo &address, Clock::time_point deadline) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return fd;
    }
    // A non-blocking connect that is interrupted goes on in the background,
    // just as one that is in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
        int error = 0;
        socklen_t size = sizeof error;
        if (waitReady(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            return fd;
        }
    }
    close(fd);
    return -1;
}

}  // namespace

extern "C" {

REM_EXPORT int RemInit(void) {
    return 1;
}

REM_EXPORT int RemConnect(const char *host, int port, RemoteConnection **connection) {
    if (host == nullptr || connection == nullptr || port < 1 || port > 65535) {
        return 0;
    }
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0) {
        return 0;
    }
    const auto deadline = secondsFromNow(kConnectSeconds);
    int fd = -1;
    for (const addrinfo *address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
        fd = connectTo(*address, deadline);
    }
    freeaddrinfo(addresses);
    if (fd < 0) {
        return 0;
    }
    Connection *c = new (std::nothrow) Connection{};
    if (c == nullptr) {
        close(fd);
        return 0;
    }
    c->fd = fd;
    c->inStep = true;
    *connection = &c->shared;
    return 1;
}

REM_EXPORT int RemWrite(const char *text, int length, RemoteConnection *connection) {
    if (text == nullptr || length < 0 || connection == nullptr) {
        return 0;
    }
    const size_t size = static_cast<size_t>(length);
    // Lines never carry NUL; the meter would not know what to make of one.
    if (memchr(text, '\0', size) != nullptr) {
        return 0;
    }
    Connection &c = *owner(connection);
    if (!readyForRequest(c) || !sendAll(c, text, size, kWriteReplySeconds)) {
        return 0;
    }
    // Each complete line gets one reply. All of them are read, even after a
    // refusal, so that the connection stays in step.
    const auto replies = std::count(text, text + size, '\n');
    int result = 1;
    for (auto i = replies; i > 0; --i) {
        Prompt prompt;
        int dataLines = 0;
        if (!readReply(c, secondsFromNow(kWriteReplySeconds), &prompt, &dataLines, nullptr, nullptr)) {
            return 0;
        }
        if (prompt != Prompt::Accepted) {
            result = 0;
        }
    }
    return result;
}

REM_EXPORT int RemWizard(const char *password, RemoteConnection *connection) {
    return simpleRequest("WIZARD", password, connection);
}

REM_EXPORT int RemVersion(char *buffer, int capacity, RemoteConnection *connection) {
    if (connection == nullptr) {
        return 0;
    }
    const int seconds = takeReplySeconds(connection);
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    static const char kRequest[] = "VERSION?\n";
    char version[kMaxLine + 1];
    size_t length = 0;
    Prompt prompt;
    int dataLines = 0;
    if (!exchange(*owner(connection), kRequest, sizeof kRequest - 1, seconds, &prompt, &dataLines,
                  version, &length)) {
        return 0;
    }
    if (prompt != Prompt::Accepted || dataLines != 1 || length + 1 > static_cast<size_t>(capacity)) {
        return 0;
    }
    memcpy(buffer, version, length + 1);
    return 1;
}

REM_EXPORT int RemIgUpgrade(const char *path, RemoteConnection *connection) {
    return simpleRequest("IGUPGRADE", path, connection);
}

REM_EXPORT int RemQuit(RemoteConnection *connection) {
    if (connection != nullptr) {
        Connection *c = owner(connection);
        close(c->fd);
        delete c;
    }
    return 0;
}

}  // extern "C"

// libriduda.so.1: the meter's remote-interface calls, speaking the line
// protocol of docs/remote-protocol.md over TCP.
//
// Every request line goes out under a new tag ("#17 VERSION?") and only the
// prompt that repeats it ("=>17") ends its reply: stray, duplicated or late
// prompts carry another tag, or none, and are passed over. Every read and
// write waits through poll() against a deadline taken from the monotonic
// clock, so no call blocks for longer than its time-out. A call that gives up
// in the middle of a reply (time-out, closed connection, broken framing)
// leaves the session out of step; the next call then opens a fresh
// connection to the same address and re-enters the command mode and the
// Wizard mode there before it sends its own request.

#include "remote/riduda.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <type_traits>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define REM_EXPORT __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Longest command either side may send, not counting its tag and the CR LF
// or LF that ends it.
constexpr size_t kMaxLine = 4096;
// Room for "#<tag> " before a command: '#', ten digits, a blank.
constexpr size_t kMaxTagPrefix = 12;
// Most data lines a reply may carry before its prompt.
constexpr int kMaxDataLines = 64;
constexpr double kDefaultReplySeconds = 10;
constexpr double kWriteReplySeconds = 5;
constexpr double kConnectSeconds = 10;
// Room for one reply line at its longest with CR LF, plus whatever arrives
// after it in the same read.
constexpr size_t kBufferSize = 2 * (kMaxLine + kMaxTagPrefix + 2);

struct Connection {
    RemoteConnection shared;  // first member: the caller's pointer points here
    int fd;                   // -1 once closed
    // False once a reply was lost: the next request opens a fresh connection.
    bool inStep;
    // Tag of the last request line sent; tags count on across connections.
    unsigned tag;
    // Where the connection was opened, to open the next one.
    sockaddr_storage address;
    socklen_t addressLength;
    int family, socketType, protocol;
    // What a fresh connection re-enters: the command mode once an "L1" line
    // was sent (until an "L0" line), the Wizard mode once it was accepted.
    bool commandMode;
    bool wizardEntered;
    char password[kMaxLine + 1];
    // The start of a line that RemWrite was given without its line end; it
    // goes out once a later RemWrite completes it.
    size_t partialLength;
    char partial[kMaxLine + 2];
    size_t buffered;
    char buffer[kBufferSize];
};

static_assert(std::is_standard_layout<Connection>::value,
              "the record must be standard layout for the pointer cast");
static_assert(offsetof(Connection, shared) == 0, "the shared record comes first");

Connection *Owner(RemoteConnection *connection) {
    return reinterpret_cast<Connection *>(connection);
}

enum class Prompt { Accepted, Refused, Failed };

// The factor METER_UPGRADE_TIME_SCALE sets for every wait (for tests: 0.01
// makes a 600-second wait last 6 seconds); 1 when unset or not a positive
// number. Read once.
double TimeScale() {
    static const double scale = [] {
        const char *text = getenv("METER_UPGRADE_TIME_SCALE");
        if (text == nullptr || *text == '\0') {
            return 1.0;
        }
        char *end = nullptr;
        const double value = strtod(text, &end);
        return *end == '\0' && std::isfinite(value) && value > 0 ? value : 1.0;
    }();
    return scale;
}

// A scaled wait is never shorter than a quarter of a second (or the wait
// itself, when shorter), so that a shortened limit still leaves a loaded
// machine time for a reply that comes at once.
Clock::time_point SecondsFromNow(double seconds) {
    const std::chrono::duration<double> scaled(std::max(seconds * TimeScale(), std::min(seconds, 0.25)));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(scaled);
}

// Milliseconds from now until the deadline, rounded up, for poll().
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready for `events` (or reports an error or hang-up, which
// the following recv/send/getsockopt then tells apart). False on time-out.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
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

bool BreakStep(Connection &c) {
    c.inStep = false;
    return false;
}

// Sends all `length` bytes; with `more`, lets the kernel hold them until the
// rest of the batch follows. Gives up, and leaves the session out of step,
// when the peer accepts no byte for kWriteReplySeconds or the connection fails.
bool SendAll(Connection &c, const char *data, size_t length, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    auto deadline = SecondsFromNow(kWriteReplySeconds);
    while (length > 0) {
        const ssize_t sent = send(c.fd, data, length, flags);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            deadline = SecondsFromNow(kWriteReplySeconds);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(c.fd, POLLOUT, deadline)) {
                return BreakStep(c);
            }
            continue;
        }
        return BreakStep(c);
    }
    return true;
}

// Tags run from 1 to kLastTag and then start again: far more lines than one
// reply wait could ever leave in flight.
constexpr unsigned kLastTag = 999999999;

unsigned NextTag(unsigned tag) {
    return tag >= kLastTag ? 1 : tag + 1;
}

// Sends one command (with its line end) under the next tag.
bool SendTagged(Connection &c, const char *command, size_t length, bool more, unsigned *tag) {
    c.tag = NextTag(c.tag);
    *tag = c.tag;
    char prefix[kMaxTagPrefix + 1];
    const int prefixLength = snprintf(prefix, sizeof prefix, "#%u ", c.tag);
    return SendAll(c, prefix, static_cast<size_t>(prefixLength), true) &&
           SendAll(c, command, length, more);
}

// Reads one line into `line` (room for kMaxLine + kMaxTagPrefix + 1 bytes,
// zero-terminated), without its LF and a CR right before it. A line too long,
// a NUL byte, a closed connection or the deadline passing breaks the step.
bool ReadLine(Connection &c, Clock::time_point deadline, char *line, size_t *length) {
    constexpr size_t kLongest = kMaxLine + kMaxTagPrefix;
    for (;;) {
        const void *end = memchr(c.buffer, '\n', c.buffered);
        if (end != nullptr) {
            const size_t taken = static_cast<size_t>(static_cast<const char *>(end) - c.buffer) + 1;
            size_t size = taken - 1;
            if (size > 0 && c.buffer[size - 1] == '\r') {
                --size;
            }
            if (size > kLongest || memchr(c.buffer, '\0', size) != nullptr) {
                return BreakStep(c);
            }
            memcpy(line, c.buffer, size);
            line[size] = '\0';
            *length = size;
            c.buffered -= taken;
            memmove(c.buffer, c.buffer + taken, c.buffered);
            return true;
        }
        // No line end yet: all buffered bytes belong to the line being read.
        // One more byte leaves room for a CR still waiting for its LF.
        if (c.buffered > kLongest + 1 || memchr(c.buffer, '\0', c.buffered) != nullptr) {
            return BreakStep(c);
        }
        if (!WaitReady(c.fd, POLLIN, deadline)) {
            return BreakStep(c);
        }
        const ssize_t got = recv(c.fd, c.buffer + c.buffered, kBufferSize - c.buffered, 0);
        if (got > 0) {
            c.buffered += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return BreakStep(c);
        }
    }
}

// Where a reply's first data line is kept, when the caller wants it.
struct DataLine {
    char text[kMaxLine + kMaxTagPrefix + 1];
    size_t length;
};

// Reads until the prompt that carries `tag`. The data lines before it belong
// to its reply; a prompt without that tag (stray, duplicated, or the answer
// to another line) ends some other reply, so it and the data lines before it
// are passed over. Counts the reply's data lines and keeps the first in `data`.
bool AwaitPrompt(Connection &c, unsigned tag, Clock::time_point deadline, Prompt *prompt,
                 int *dataLines, DataLine *data) {
    char expected[kMaxTagPrefix];
    const int expectedLength = snprintf(expected, sizeof expected, "%u", tag);
    char line[kMaxLine + kMaxTagPrefix + 1];
    size_t length = 0;
    *dataLines = 0;
    for (;;) {
        if (!ReadLine(c, deadline, line, &length)) {
            return false;
        }
        if (length >= 2 && line[1] == '>' && (line[0] == '=' || line[0] == '?' || line[0] == '!')) {
            if (length - 2 == static_cast<size_t>(expectedLength) &&
                memcmp(line + 2, expected, length - 2) == 0) {
                *prompt = line[0] == '=' ? Prompt::Accepted
                          : line[0] == '?' ? Prompt::Refused
                                           : Prompt::Failed;
                return true;
            }
            *dataLines = 0;
            continue;
        }
        if (++*dataLines > kMaxDataLines) {
            return BreakStep(c);
        }
        if (*dataLines == 1 && data != nullptr) {
            memcpy(data->text, line, length + 1);
            data->length = length;
        }
    }
}

// Drops what the meter sent before the next request: it answers no request
// of ours. False when the meter has closed the connection.
bool DropUnasked(Connection &c) {
    c.buffered = 0;
    for (;;) {
        const ssize_t got = recv(c.fd, c.buffer, kBufferSize, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Opens a TCP connection to one address before the deadline, or -1.
int ConnectTo(int family, int socketType, int protocol, const sockaddr *address,
              socklen_t addressLength, Clock::time_point deadline) {
    const int fd = socket(family, socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, address, addressLength) == 0) {
        return fd;
    }
    // A non-blocking connect that is interrupted goes on in the background,
    // just as one that is in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
        int error = 0;
        socklen_t size = sizeof error;
        if (WaitReady(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            return fd;
        }
    }
    close(fd);
    return -1;
}

// Brings the session in step for a new request: bytes the meter sent unasked
// are dropped; a session out of step, or one whose connection the meter has
// closed, moves to a fresh connection to the same address, where the command
// mode and the Wizard mode are re-entered. The re-entering lines go out with
// `more` set, so that the request follows them in one batch; their replies
// are passed over by AwaitPrompt like any other prompt. Returns how many
// lines were sent, or -1 when the meter cannot be reached.
int BeginRequest(Connection &c) {
    if (c.inStep && c.fd >= 0 && DropUnasked(c)) {
        return 0;
    }
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
    c.buffered = 0;
    c.fd = ConnectTo(c.family, c.socketType, c.protocol, reinterpret_cast<sockaddr *>(&c.address),
                     c.addressLength, SecondsFromNow(kConnectSeconds));
    if (c.fd < 0) {
        return -1;
    }
    c.inStep = true;
    int sent = 0;
    unsigned tag = 0;
    if (c.commandMode) {
        static const char kCommandMode[] = "L1\n";
        if (!SendTagged(c, kCommandMode, sizeof kCommandMode - 1, true, &tag)) {
            return -1;
        }
        ++sent;
    }
    if (c.wizardEntered) {
        static const char kWizard[] = "WIZARD ";
        const size_t length = strlen(c.password);
        if (!SendTagged(c, kWizard, sizeof kWizard - 1, true, &tag) ||
            !SendAll(c, c.password, length, true) || !SendAll(c, "\n", 1, true)) {
            return -1;
        }
        ++sent;
    }
    return sent;
}

// Seconds to wait for the reply to this request. A set requestFlag applies
// to one request only, so it is cleared here whatever becomes of the request.
double TakeReplySeconds(RemoteConnection *connection) {
    double seconds = kDefaultReplySeconds;
    if (connection->requestFlag == 1 && connection->replyTimeout > 0) {
        seconds = connection->replyTimeout;
    }
    connection->requestFlag = 0;
    return seconds;
}

// True when `argument` may go into a request line after `word` and a blank.
bool FitsInALine(const char *word, const char *argument) {
    return argument != nullptr && strpbrk(argument, "\r\n") == nullptr &&
           strlen(word) + 1 + strlen(argument) <= kMaxLine;
}

// Sends "<word> <argument>" (or the word alone when `argument` is null) and
// reads its reply within `seconds`, plus the time the meter may take over the
// lines that re-enter its modes.
bool Exchange(Connection &c, const char *word, const char *argument, double seconds, Prompt *prompt,
              int *dataLines, DataLine *data) {
    const int replayed = BeginRequest(c);
    if (replayed < 0) {
        return false;
    }
    unsigned tag = 0;
    if (!SendTagged(c, word, strlen(word), true, &tag) ||
        (argument != nullptr &&
         (!SendAll(c, " ", 1, true) || !SendAll(c, argument, strlen(argument), true))) ||
        !SendAll(c, "\n", 1, false)) {
        return false;
    }
    const auto deadline = SecondsFromNow(seconds + replayed * kWriteReplySeconds);
    return AwaitPrompt(c, tag, deadline, prompt, dataLines, data);
}

// Sends a request with one argument; succeeds when the reply is `=>`.
int SimpleRequest(const char *word, const char *argument, RemoteConnection *connection) {
    if (connection == nullptr) {
        return 0;
    }
    const double seconds = TakeReplySeconds(connection);
    if (!FitsInALine(word, argument)) {
        return 0;
    }
    Prompt prompt;
    int dataLines = 0;
    if (!Exchange(*Owner(connection), word, argument, seconds, &prompt, &dataLines, nullptr)) {
        return 0;
    }
    return prompt == Prompt::Accepted ? 1 : 0;
}

// The command of a line without its CR LF or LF.
size_t CommandLength(const char *line, size_t length) {
    if (length > 0 && line[length - 1] == '\n') {
        --length;
    }
    if (length > 0 && line[length - 1] == '\r') {
        --length;
    }
    return length;
}

// Keeps the modes that a fresh connection must re-enter in step with the
// lines that switch them.
void NoteModeSwitch(Connection &c, const char *line, size_t length) {
    const size_t command = CommandLength(line, length);
    if (command == 2 && strncasecmp(line, "L1", 2) == 0) {
        c.commandMode = true;
    } else if (command == 2 && strncasecmp(line, "L0", 2) == 0) {
        c.commandMode = false;
        c.wizardEntered = false;
    }
}

// Sends the complete lines of RemWrite's text (`size` bytes that end with a
// line end), the first one completing the line an earlier RemWrite left
// open, and reads one reply for each.
int WriteLines(Connection &c, const char *text, size_t size) {
    const int replayed = BeginRequest(c);
    if (replayed < 0) {
        return 0;
    }
    // The tags of a batch follow one another: keep the first and count.
    unsigned first = 0;
    unsigned tag = 0;
    int lines = 0;
    const char *start = text;
    const char *const end = text + size;
    while (start < end) {
        const char *lineEnd = static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(end - start)));
        const size_t length = static_cast<size_t>(lineEnd - start) + 1;
        const bool more = lineEnd + 1 < end;
        const char *line = start;
        size_t lineLength = length;
        if (c.partialLength > 0) {
            memcpy(c.partial + c.partialLength, start, length);
            line = c.partial;
            lineLength = c.partialLength + length;
            c.partialLength = 0;
        }
        NoteModeSwitch(c, line, lineLength);
        if (!SendTagged(c, line, lineLength, more, &tag)) {
            return 0;
        }
        if (lines++ == 0) {
            first = tag;
        }
        start = lineEnd + 1;
    }
    // Each line gets one reply. All of them are read, even after a refusal,
    // so that the session stays in step.
    int result = 1;
    tag = first;
    for (int i = 0; i < lines; ++i, tag = NextTag(tag)) {
        const double extra = i == 0 ? replayed * kWriteReplySeconds : 0;
        Prompt prompt;
        int dataLines = 0;
        if (!AwaitPrompt(c, tag, SecondsFromNow(kWriteReplySeconds + extra), &prompt, &dataLines,
                         nullptr)) {
            return 0;
        }
        if (prompt != Prompt::Accepted) {
            result = 0;
        }
    }
    return result;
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
    const auto deadline = SecondsFromNow(kConnectSeconds);
    int fd = -1;
    const addrinfo *address = addresses;
    for (; address != nullptr; address = address->ai_next) {
        fd = ConnectTo(address->ai_family, address->ai_socktype, address->ai_protocol,
                       address->ai_addr, address->ai_addrlen, deadline);
        if (fd >= 0) {
            break;
        }
    }
    Connection *c = nullptr;
    if (fd >= 0 && address->ai_addrlen <= sizeof(sockaddr_storage)) {
        c = new (std::nothrow) Connection{};
    }
    if (c != nullptr) {
        c->fd = fd;
        c->inStep = true;
        memcpy(&c->address, address->ai_addr, address->ai_addrlen);
        c->addressLength = address->ai_addrlen;
        c->family = address->ai_family;
        c->socketType = address->ai_socktype;
        c->protocol = address->ai_protocol;
        *connection = &c->shared;
    } else if (fd >= 0) {
        close(fd);
    }
    freeaddrinfo(addresses);
    return c != nullptr ? 1 : 0;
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
    Connection &c = *Owner(connection);
    // Every line must fit before any is sent; the open line's start counts
    // toward the first.
    size_t lineLength = c.partialLength;
    char previous = c.partialLength > 0 ? c.partial[c.partialLength - 1] : '\0';
    for (size_t i = 0; i < size; previous = text[i++]) {
        if (text[i] != '\n') {
            // One byte over the limit may still be the CR before a line end.
            if (++lineLength > kMaxLine + 1) {
                return 0;
            }
            continue;
        }
        if (lineLength - (previous == '\r' ? 1 : 0) > kMaxLine) {
            return 0;
        }
        lineLength = 0;
    }
    const char *lastEnd = static_cast<const char *>(memrchr(text, '\n', size));
    const size_t tailStart = lastEnd == nullptr ? 0 : static_cast<size_t>(lastEnd - text) + 1;
    int result = 1;
    if (tailStart > 0) {
        result = WriteLines(c, text, tailStart);
        c.partialLength = 0;
    }
    memcpy(c.partial + c.partialLength, text + tailStart, size - tailStart);
    c.partialLength += size - tailStart;
    return result;
}

REM_EXPORT int RemWizard(const char *password, RemoteConnection *connection) {
    const int result = SimpleRequest("WIZARD", password, connection);
    if (result == 1) {
        Connection &c = *Owner(connection);
        memcpy(c.password, password, strlen(password) + 1);
        c.wizardEntered = true;
    }
    return result;
}

REM_EXPORT int RemVersion(char *buffer, int capacity, RemoteConnection *connection) {
    if (connection == nullptr) {
        return 0;
    }
    const double seconds = TakeReplySeconds(connection);
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    DataLine version;
    Prompt prompt;
    int dataLines = 0;
    if (!Exchange(*Owner(connection), "VERSION?", nullptr, seconds, &prompt, &dataLines, &version)) {
        return 0;
    }
    if (prompt != Prompt::Accepted || dataLines != 1 || version.length + 1 > static_cast<size_t>(capacity)) {
        return 0;
    }
    memcpy(buffer, version.text, version.length + 1);
    return 1;
}

REM_EXPORT int RemIgUpgrade(const char *path, RemoteConnection *connection) {
    return SimpleRequest("IGUPGRADE", path, connection);
}

REM_EXPORT int RemReplyLost(RemoteConnection *connection) {
    if (connection == nullptr) {
        return 1;
    }
    const Connection &c = *Owner(connection);
    return c.inStep && c.fd >= 0 ? 0 : 1;
}

REM_EXPORT int RemQuit(RemoteConnection *connection) {
    if (connection != nullptr) {
        Connection *c = Owner(connection);
        if (c->fd >= 0) {
            close(c->fd);
        }
        delete c;
    }
    return 0;
}

}  // extern "C"

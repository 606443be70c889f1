// Every request line goes out under a new tag ("#17 VERSION?") and only the
// prompt that repeats it ("=>17") ends its reply: stray, duplicated or late
// prompts carry another tag, or none, and are passed over. Every read and
// write waits through poll() against a deadline taken from the monotonic
// clock, so no call blocks for longer than its time-out. A call that gives up
// in the middle of a reply (time-out, closed connection, broken framing, an
// interruption) leaves the session out of step; the next call then opens a
// fresh connection to the same address and re-enters the command mode and
// the Wizard mode there before it sends its own request.

#include "platform/riduda/session.h"

#include "platform/riduda/waits.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <netdb.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace riduda {

namespace {

static_assert(std::is_standard_layout<Connection>::value,
              "the record must be standard layout for the pointer cast");
static_assert(offsetof(Connection, shared) == 0, "the shared record comes first");

bool BreakStep(Connection &c) {
    c.inStep = false;
    return false;
}

// Sends all `length` bytes; with `more`, lets the kernel hold them until the
// rest of the batch follows. Gives up, and leaves the session out of step,
// when the peer accepts no byte for kWriteReplySeconds or the connection fails.
bool SendAll(Connection &c, const char *data, size_t length, bool more, Waits waits) {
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
            if (!WaitReady(c.fd, POLLOUT, deadline, waits)) {
                return BreakStep(c);
            }
            continue;
        }
        return BreakStep(c);
    }
    return true;
}

// Sends one command (with its line end) under the next tag.
bool SendTagged(Connection &c, const char *command, size_t length, bool more, Waits waits, unsigned *tag) {
    c.tag = NextTag(c.tag);
    *tag = c.tag;
    char prefix[kMaxTagPrefix + 1];
    return SendAll(c, prefix, FormatTag(c.tag, prefix), true, waits) &&
           SendAll(c, command, length, more, waits);
}

// Reads one line into `line` (kLongestLine + 1 bytes). Broken framing, a
// closed connection or the deadline passing breaks the step.
bool ReadLine(Connection &c, Clock::time_point deadline, Waits waits, char *line, size_t *length) {
    for (;;) {
        switch (TakeLine(c.received, line, length)) {
            case LineResult::Taken: return true;
            case LineResult::Broken: return BreakStep(c);
            case LineResult::NeedMore: break;
        }
        if (!WaitReady(c.fd, POLLIN, deadline, waits)) {
            return BreakStep(c);
        }
        const ssize_t got = recv(c.fd, FreeSpace(c.received), FreeRoom(c.received), 0);
        if (got > 0) {
            c.received.buffered += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return BreakStep(c);
        }
    }
}

// Reads until the prompt that carries the reader's tag.
bool AwaitPrompt(Connection &c, Clock::time_point deadline, Waits waits, ReplyReader &reply, Prompt *prompt) {
    char line[kLongestLine + 1];
    size_t length = 0;
    for (;;) {
        if (!ReadLine(c, deadline, waits, line, &length)) {
            return false;
        }
        switch (TakeReplyLine(reply, line, length, prompt)) {
            case ReplyResult::Answered: return true;
            case ReplyResult::Broken: return BreakStep(c);
            case ReplyResult::Reading: break;
        }
    }
}

// Drops what the meter sent before the next request: it answers no request
// of ours. False when the meter has closed the connection.
bool DropUnasked(Connection &c) {
    c.received.buffered = 0;
    for (;;) {
        const ssize_t got = recv(c.fd, c.received.bytes, LineBuffer::kSize, MSG_DONTWAIT);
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
int ConnectTo(int family, int socketType, int protocol, const sockaddr *address, socklen_t addressLength,
              Clock::time_point deadline, Waits waits) {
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
        if (WaitReady(fd, POLLOUT, deadline, waits) &&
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
int BeginRequest(Connection &c, Waits waits) {
    if (c.inStep && c.fd >= 0 && DropUnasked(c)) {
        return 0;
    }
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
    c.received.buffered = 0;
    c.fd = ConnectTo(c.family, c.socketType, c.protocol, reinterpret_cast<sockaddr *>(&c.address),
                     c.addressLength, SecondsFromNow(kConnectSeconds), waits);
    if (c.fd < 0) {
        return -1;
    }
    c.inStep = true;
    int sent = 0;
    unsigned tag = 0;
    if (c.commandMode) {
        static const char kCommandMode[] = "L1\n";
        if (!SendTagged(c, kCommandMode, sizeof kCommandMode - 1, true, waits, &tag)) {
            return -1;
        }
        ++sent;
    }
    if (c.wizardEntered) {
        static const char kWizard[] = "WIZARD ";
        const size_t length = strlen(c.password);
        if (!SendTagged(c, kWizard, sizeof kWizard - 1, true, waits, &tag) ||
            !SendAll(c, c.password, length, true, waits) || !SendAll(c, "\n", 1, true, waits)) {
            return -1;
        }
        ++sent;
    }
    return sent;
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

}  // namespace

Connection *Owner(RemoteConnection *connection) {
    return reinterpret_cast<Connection *>(connection);
}

Connection *OpenSession(const char *host, int port) {
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0) {
        return nullptr;
    }
    const auto deadline = SecondsFromNow(kConnectSeconds);
    int fd = -1;
    const addrinfo *address = addresses;
    for (; address != nullptr && !Interrupted(Waits::Interruptible); address = address->ai_next) {
        fd = ConnectTo(address->ai_family, address->ai_socktype, address->ai_protocol, address->ai_addr,
                       address->ai_addrlen, deadline, Waits::Interruptible);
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
    } else if (fd >= 0) {
        close(fd);
    }
    freeaddrinfo(addresses);
    return c;
}

void CloseSession(Connection *c) {
    if (c->fd >= 0) {
        close(c->fd);
    }
    delete c;
}

double TakeReplySeconds(RemoteConnection *connection) {
    double seconds = kDefaultReplySeconds;
    if (connection->requestFlag == 1 && connection->replyTimeout > 0) {
        seconds = connection->replyTimeout;
    }
    connection->requestFlag = 0;
    return seconds;
}

bool Exchange(Connection &c, const char *word, const char *argument, double seconds, Waits waits,
              Prompt *prompt, ReplyReader *reply) {
    const int replayed = BeginRequest(c, waits);
    if (replayed < 0) {
        return false;
    }
    unsigned tag = 0;
    if (!SendTagged(c, word, strlen(word), true, waits, &tag) ||
        (argument != nullptr &&
         (!SendAll(c, " ", 1, true, waits) || !SendAll(c, argument, strlen(argument), true, waits))) ||
        !SendAll(c, "\n", 1, false, waits)) {
        return false;
    }
    *reply = ReplyReader(tag);
    const auto deadline = SecondsFromNow(seconds + replayed * kWriteReplySeconds);
    return AwaitPrompt(c, deadline, waits, *reply, prompt);
}

int WriteLines(Connection &c, const char *text, size_t size) {
    constexpr Waits waits = Waits::Interruptible;
    const int replayed = BeginRequest(c, waits);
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
        const char *lineEnd =
            static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(end - start)));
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
        if (!SendTagged(c, line, lineLength, more, waits, &tag)) {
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
        ReplyReader reply(tag);
        Prompt prompt;
        if (!AwaitPrompt(c, SecondsFromNow(kWriteReplySeconds + extra), waits, reply, &prompt)) {
            return 0;
        }
        if (prompt != Prompt::Accepted) {
            result = 0;
        }
    }
    return result;
}

}  // namespace riduda

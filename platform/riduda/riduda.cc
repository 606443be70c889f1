// libriduda.so.1: the meter's remote-interface calls, speaking the line
// protocol of docs/remote-protocol.md over TCP. This file is the C interface:
// it checks each call's arguments and hands the call to the session
// (session.cc), whose replies are framed by framing.cc.

#define REM_BUILDING_LIBRARY
#include "remote/riduda.h"

#include <cstring>

#include "platform/riduda/framing.h"
#include "platform/riduda/session.h"

#define REM_EXPORT __attribute__((visibility("default")))

namespace {

using namespace riduda;

// True when `argument` may go into a request line after `word` and a blank.
bool FitsInALine(const char *word, const char *argument) {
    return argument != nullptr && strpbrk(argument, "\r\n") == nullptr &&
           strlen(word) + 1 + strlen(argument) <= kMaxLine;
}

// Sends a request with one argument; succeeds when the reply is `=>`.
int SimpleRequest(const char *word, const char *argument, RemoteConnection *connection, Waits waits) {
    if (connection == nullptr) {
        return 0;
    }
    const double seconds = TakeReplySeconds(connection);
    if (!FitsInALine(word, argument)) {
        return 0;
    }
    Prompt prompt;
    ReplyReader reply(0);
    if (!Exchange(*Owner(connection), word, argument, seconds, waits, &prompt, &reply)) {
        return 0;
    }
    return prompt == Prompt::Accepted ? 1 : 0;
}

// True when every line of RemWrite's text fits in kMaxLine bytes, counting
// the start of the line an earlier RemWrite left open toward the first.
bool LinesFit(const Connection &c, const char *text, size_t size) {
    size_t lineLength = c.partialLength;
    char previous = c.partialLength > 0 ? c.partial[c.partialLength - 1] : '\0';
    for (size_t i = 0; i < size; previous = text[i++]) {
        if (text[i] != '\n') {
            // One byte over the limit may still be the CR before a line end.
            if (++lineLength > kMaxLine + 1) {
                return false;
            }
            continue;
        }
        if (lineLength - (previous == '\r' ? 1 : 0) > kMaxLine) {
            return false;
        }
        lineLength = 0;
    }
    return true;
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
    Connection *c = OpenSession(host, port);
    if (c == nullptr) {
        return 0;
    }
    *connection = &c->shared;
    return 1;
}

REM_EXPORT int RemWrite(const char *text, int length, RemoteConnection *connection) {
    if (text == nullptr || length < 0 || connection == nullptr) {
        return 0;
    }
    const size_t size = static_cast<size_t>(length);
    // Lines never carry NUL; the meter would not know what to make of one.
    // Every line must fit before any is sent.
    Connection &c = *Owner(connection);
    if (memchr(text, '\0', size) != nullptr || !LinesFit(c, text, size)) {
        return 0;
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
    const int result = SimpleRequest("WIZARD", password, connection, Waits::Interruptible);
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
    Prompt prompt;
    ReplyReader reply(0);
    if (!Exchange(*Owner(connection), "VERSION?", nullptr, seconds, Waits::Interruptible, &prompt, &reply)) {
        return 0;
    }
    if (prompt != Prompt::Accepted || reply.dataLines != 1 ||
        reply.firstLength + 1 > static_cast<size_t>(capacity)) {
        return 0;
    }
    memcpy(buffer, reply.first, reply.firstLength + 1);
    return 1;
}

// The Inguard programming is a change under way on the meter: its wait runs
// to its limit whatever the interruption check says.
REM_EXPORT int RemIgUpgrade(const char *path, RemoteConnection *connection) {
    return SimpleRequest("IGUPGRADE", path, connection, Waits::ToTheirLimit);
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
        CloseSession(Owner(connection));
    }
    return 0;
}

REM_EXPORT int RemSetInterruptCheck(int (*interrupted)(void)) {
    SetInterruptCheck(interrupted);
    return 1;
}

}  // extern "C"

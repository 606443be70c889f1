// A session with the meter's remote interface: the connection, its requests
// and their replies, and the recovery that moves a session out of step to a
// fresh connection. The C calls of riduda.cc are thin checks around it.
#ifndef METER_UPGRADE_PLATFORM_RIDUDA_SESSION_H
#define METER_UPGRADE_PLATFORM_RIDUDA_SESSION_H

#include <stddef.h>
#include <sys/socket.h>

#include "platform/riduda/framing.h"
#include "platform/riduda/waits.h"
#include "remote/riduda.h"

namespace riduda {

constexpr double kDefaultReplySeconds = 10;
constexpr double kWriteReplySeconds = 5;
constexpr double kConnectSeconds = 10;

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
    LineBuffer received;
};

Connection *Owner(RemoteConnection *connection);

// Connects to host:port (each of its addresses in turn) within
// kConnectSeconds; a new session, or null.
Connection *OpenSession(const char *host, int port);

// Closes the connection and frees the session.
void CloseSession(Connection *c);

// Seconds to wait for the reply to the next request. A set requestFlag
// applies to one request only, so it is cleared here whatever becomes of the
// request.
double TakeReplySeconds(RemoteConnection *connection);

// Sends "<word> <argument>" (or the word alone when `argument` is null) and
// reads its reply within `seconds`, plus the time the meter may take over the
// lines that re-enter its modes. The reply's first data line lands in
// `reply`. False when no reply with the request's tag was read.
bool Exchange(Connection &c, const char *word, const char *argument, double seconds, Waits waits,
              Prompt *prompt, ReplyReader *reply);

// Sends the complete lines of RemWrite's text (`size` bytes that end with a
// line end), the first one completing the line an earlier RemWrite left
// open, and reads one reply for each. 1 when every line was accepted.
int WriteLines(Connection &c, const char *text, size_t size);

}  // namespace riduda

#endif  // METER_UPGRADE_PLATFORM_RIDUDA_SESSION_H

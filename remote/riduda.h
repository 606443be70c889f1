// The calls of the meter's remote-interface library (libriduda.so.1), as the
// tool uses them. The library is closed and made for the meter; any build of
// it that satisfies these declarations can replace ours at run time.
#ifndef METER_UPGRADE_REMOTE_RIDUDA_H
#define METER_UPGRADE_REMOTE_RIDUDA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The connection record. The library allocates and owns it; the tool writes
// replyTimeout and requestFlag right before a request that waits for a reply,
// and touches nothing else in it.
typedef struct RemoteConnection {
    unsigned char libraryPrivate0[8];
    int32_t replyTimeout;  // seconds to wait for the next request's reply
    unsigned char libraryPrivate1[4];
    int32_t requestFlag;  // 1: the next request waits at most replyTimeout
} RemoteConnection;

int RemInit(void);
int RemConnect(const char *host, int port, RemoteConnection **connection);
int RemWrite(const char *text, int length, RemoteConnection *connection);
int RemWizard(const char *password, RemoteConnection *connection);
int RemVersion(char *buffer, int capacity, RemoteConnection *connection);
int RemIgUpgrade(const char *path, RemoteConnection *connection);
int RemQuit(RemoteConnection *connection);

// Optional: our build has it, another build of the library may not, so the
// tool declares it weak and calls it only when the dynamic linker found it.
// Sets a function that the library asks, whenever a signal interrupts one of
// its waits (connect, send, a reply) and at least every quarter of a second
// while one lasts: non-zero ends the wait at once, and the call fails as on
// its time-out. The reply to RemIgUpgrade is always awaited to its limit.
// Null removes it; returns 1.
#ifdef REM_BUILDING_LIBRARY
#define REM_OPTIONAL
#else
#define REM_OPTIONAL __attribute__((weak))
#endif
int RemSetInterruptCheck(int (*interrupted)(void)) REM_OPTIONAL;

// 1 when the last request's reply was lost (not in time, the connection
// broken, the framing broken) or the request could not be sent: the session
// is out of step and the next request goes out on a fresh connection. 0 when
// the meter answered it, whether it accepted, refused or failed the line.
// Our build of the library has it; another may not, so the tool declares it
// weak and, where it is missing, tells a refused Inguard request from a lost
// answer by what the meter reports next.
int RemReplyLost(RemoteConnection *connection) REM_OPTIONAL;

#ifdef __cplusplus
}
#endif

// The two words sit where every build of the library expects them.
#ifdef __cplusplus
static_assert(offsetof(RemoteConnection, replyTimeout) == 8, "replyTimeout must be at byte 8");
static_assert(offsetof(RemoteConnection, requestFlag) == 16, "requestFlag must be at byte 16");
static_assert(sizeof(int32_t) == 4, "the words are 32 bits wide");
#else
_Static_assert(offsetof(RemoteConnection, replyTimeout) == 8, "replyTimeout must be at byte 8");
_Static_assert(offsetof(RemoteConnection, requestFlag) == 16, "requestFlag must be at byte 16");
#endif

#endif  // METER_UPGRADE_REMOTE_RIDUDA_H

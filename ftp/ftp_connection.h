// One FTP control connection, to the FTP file server the images may come
// from or to the FTP server that runs on the meter. ftplib does what it does
// well on it (connect, login, STOR/RETR and their data connections, DELE,
// RNFR/RNTO, QUIT, the text of its last reply); this record owns the rest.
//
// Invariants:
// - One record per control connection. It owns the connection's socket,
//   learned once when ftplib made it (the one socket FtpConnect opened,
//   whatever its number), the server's name for cause lines, and why the
//   connection was cut off.
// - Every command the tool sends itself (TYPE, SIZE, MLST, FEAT, OPTS,
//   HASH, XSHA256, NOOP, PWD) goes through the record's one reply reader. It
//   follows RFC 959's grammar (preliminary 1xx replies before the final one,
//   multi-line replies, lines up to kLongestReplyLine, bytes split across
//   reads) and keeps what it read past a reply. Before each of its commands,
//   and before the connection goes back to ftplib, it takes what has arrived
//   unasked; such a reply is said on standard error and never taken for the
//   answer to a command. A reply whose code no command of its kind gives is
//   taken for one that came unasked.
// - Every call on the connection is a step on the run's monitor. The cut (a
//   limit passed, the run interrupted) shuts the control socket down, and
//   every socket opened since a step began that makes one (a connection, a
//   transfer's data connection), so that ftplib's or the reader's blocked
//   call returns; it records its cause once. A step whose whole reply is
//   waiting on the control socket is never cut: its outcome is that reply.
// - Threads: the main thread uses the record. The monitor thread reads the
//   socket numbers and writes the cut's cause, under the monitor's lock; the
//   keep-alive job uses the reply reader (under the same lock) only while
//   the main thread waits on the Inguard programming.
#ifndef METER_UPGRADE_FTP_FTP_CONNECTION_H
#define METER_UPGRADE_FTP_FTP_CONNECTION_H

#include <ftplib.h>

#include <string>
#include <vector>

#include "ftp/ftp_replies.h"
#include "run/monitor.h"

namespace meterupgrade {

// What a call on the connection is waiting for, and so how long it may take
// (see run/time_limits.h).
enum class FtpWait {
    Connect,  // connecting and the server's greeting
    Reply,    // the reply to one command, or a data connection opening
    Quit,     // the reply to QUIT when the run ends, not interrupted
};

struct FtpConnection {
    // ftplib's handle; nullptr until connected.
    netbuf *handle = nullptr;
    // The control connection's socket; -1 until connected.
    int socket = -1;
    // "file server" or "meter's FTP server", for cause lines.
    std::string server;
    // What the reader took from the socket past the last whole reply.
    std::string unread;
    // The connection is in image mode (TYPE I was accepted).
    bool imageMode = false;
    // The server's FEAT reply, asked once per login (featAsked).
    bool featAsked = false;
    FtpReply features;
    // OPTS HASH SHA-256 was accepted on this login.
    bool hashSha256 = false;

    // Guarded by the monitor's lock. Why the connection was cut off, or "".
    std::string cut;
    // The sockets open when a step that makes one began, for its cut.
    std::vector<int> socketsBefore;
    bool opensSocket = false;
};

// A new record for `server` ("file server", "meter's FTP server"), not yet
// connected.
FtpConnection *NewFtpConnection(const char *server);

// Connects to `host` (ftplib's "host[:port]") and reads the greeting, a step
// of its own. False when no connection came of it; `*cause` then says why
// (the cut's cause, the system's error, or a closed connection).
bool ConnectFtp(FtpConnection *c, const char *host, std::string *cause);

// Logs in, a step of its own; false when the server refused or did not
// answer, with the cause recorded.
bool LoginFtp(FtpConnection *c, const char *user, const char *password);

// Logs out (QUIT, bounded to a few seconds), closes the connection and frees
// the record. Does nothing with nullptr.
void CloseFtpConnection(FtpConnection *c);

// Starts a step on `c`: forgets the last reply, so that a step that gets
// none does not show an earlier one, takes what came unasked, and arms the
// step's limit. With `opensSocket`, the sockets the step opens are cut with
// it (a data connection being made).
void BeginFtpStep(FtpConnection *c, FtpWait wait, const std::string &step, bool opensSocket = false);

// Within a step: now waits for `wait`, with its full limit from now on.
void ContinueFtpWait(FtpWait wait);

// Within a step: now waits for a transfer to move, as `probe` counts the
// bytes that reached the peer (or arrived). The step is cut when nothing
// moves for the no-progress limit, or when less than the speed floor moves
// over a whole no-progress window.
void AwaitFtpData(ProgressProbe probe);

// Within a step: now waits for an upload's final reply. The bytes still on
// their way to the server count as progress: the reply limit runs from the
// last one that reached the server, and the speed floor still holds.
void AwaitFtpFinalReply(ProgressProbe probe);

// Ends the step. True when it was cut off (its cause is FtpCutCause's); its
// outcome is decided by now, whatever time passes after.
bool EndFtpStep();

// Why the connection was cut off, as a cause line's text ("STOR
// /usr/bin/zfp.new: meter's FTP server did not answer within 60 s"), or ""
// when it was not.
std::string FtpCutCause(const FtpConnection *c);

// Records the cause of a failed ftplib step, for ExitRun to print: why the
// monitor cut it off, or the server's refusal, or that the server closed
// the connection.
void RecordFtpFailure(FtpConnection *c, const std::string &step);

// Sends `command` (a line without its line end) as a step of its own and
// reads its reply. Returns the reply's code; 0 when none came whole (the
// server closed the connection, the step was cut off, the reply broke the
// protocol), and then, with `recordFailure`, the cause is recorded.
int FtpCommand(FtpConnection *c, const std::string &command, FtpReply *reply, bool recordFailure = true);

// TYPE I, unless the connection is in image mode already; false, with the
// cause recorded, when the server did not answer.
bool UseImageMode(FtpConnection *c);

// The server's FEAT list, asked once per login; nullptr, with the cause
// recorded, when the server did not answer. A server without FEAT gives an
// empty reply.
const FtpReply *FtpFeatures(FtpConnection *c);

// Takes what has come unasked on the control connection, and says it on
// standard error: called before the connection goes back to ftplib.
void TakeUnaskedReplies(FtpConnection *c);

// Waits within the step for the whole final reply to come on the control
// connection, without taking it (ftplib's FtpClose reads it), and settles
// the step once it is there: the step's outcome is then that reply, however
// long ftplib takes to read it. True when it came before the step was cut.
bool AwaitFinalReplyAndSettle(FtpConnection *c);

// For the keep-alive on the monitor thread, with the monitor's lock held:
// sends a command without waiting (false when the socket would not take it
// at once), then looks for its reply without waiting.
bool SendFtpLineNow(FtpConnection *c, const char *command);
enum class ReplyPoll { Whole, Pending, Ended };
ReplyPoll PollFtpReply(FtpConnection *c, FtpReply *reply);

// For a wait run by the monitor thread itself (the keep-alive), with its
// lock held: records why the connection is cut off and shuts its socket
// down.
void CutFtpConnection(FtpConnection *c, const std::string &cause);

// Prints `reply`'s last line, made visible, for a message or cause line.
std::string ReplyText(const FtpReply &reply);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_FTP_CONNECTION_H

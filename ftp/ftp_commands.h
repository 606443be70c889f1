// FTP commands that ftplib has no call for (FEAT, MLST, OPTS, HASH, XSHA256,
// NOOP), sent on a control connection that ftplib opened and logged in.
//
// ftplib reads the whole reply to each command of its own, so between two of
// its calls nothing the server sent is left in its buffer: the socket is free
// for a command of ours, whose reply is read up to the end of its final line
// and no further.
#ifndef METER_UPGRADE_TRANSFER_FTP_COMMANDS_H
#define METER_UPGRADE_TRANSFER_FTP_COMMANDS_H

#include <ftplib.h>

#include <string>
#include <vector>

namespace meterupgrade {

struct FtpReply {
    // The three-digit reply code, or 0 when no whole reply came.
    int code = 0;
    // Every line of the reply as received, without its line end.
    std::vector<std::string> lines;
};

// The sockets open in this process, whatever their numbers.
std::vector<int> SocketList();

// Learns `connection`'s control socket, which ftplib does not show: the one
// socket opened since `before`, taken just ahead of FtpConnect.
void RememberControlSocket(netbuf *connection, const std::vector<int> &before);

// Forgets it, as the connection is closed.
void ForgetControlSocket(netbuf *connection);

// Sends `command` (a line without its line end) on `connection`, as a step
// of its own bounded by the FTP watchdog's reply limit, and reads the reply.
// Returns the reply's code; 0 when none came whole: the server closed the
// connection, the watchdog cut it off, or the reply broke the protocol.
int SendFtpCommand(netbuf *connection, const std::string &command, FtpReply *reply);

// Reads one reply from the control socket fd: a line "ddd text", or the
// lines from "ddd-text" to the first that starts "ddd " with the same code,
// and not a byte further. Returns the code; 0 when the connection ended or
// the bytes are not a reply.
int ReadFtpReply(int fd, FtpReply *reply);

// Records why `command` failed, for ExitRun to print: the watchdog's cut, the
// server's reply, or that the server closed the connection.
void RecordFtpCommandFailure(netbuf *connection, const std::string &command, const FtpReply &reply);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_FTP_COMMANDS_H

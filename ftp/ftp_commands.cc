/*
 * Sends FTP commands straight over an ftplib connection's control socket and reads their replies.
 * A netbuf's socket is found by comparing a SocketList taken before the connection opens with one
 * taken after (RememberControlSocket), and ForgetControlSocket drops it. Each command runs as a
 * watchdog step between BeginFtpStep and EndFtpWait. Every failure path returns 0, which
 * RecordFtpCommandFailure turns into a cause line.
 */
#include "ftp/ftp_commands.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "console/visible_text.h"
#include "run/cause.h"
#include "ftp/ftp_connections.h"
#include "ftp/ftp_replies.h"
#include "ftp/ftp_watchdog.h"

namespace meterupgrade {

namespace {

// A reply line longer than this, or a reply of more lines, breaks the
// protocol (a FEAT list has a few dozen short lines).
constexpr size_t kLongestLine = 4096;
constexpr size_t kMostLines = 1000;

// Each control connection's socket.
std::vector<std::pair<netbuf *, int>> controlSockets;

int ControlSocket(netbuf *connection) {
    for (const auto &entry : controlSockets) {
        if (entry.first == connection) {
            return entry.second;
        }
    }
    return -1;
}

bool SendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL makes a send on a connection the peer has closed fail with an error instead
        // of raising SIGPIPE. A send of 0 bytes also counts as failure, so the loop cannot spin.
        const ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Reads one line, through its line feed and no further: looks at what has
// arrived without taking it, then takes the bytes up to the line's end.
bool ReadLine(int fd, std::string *line) {
    line->clear();
    char buffer[512];
    // Gives up once more than kLongestLine bytes have been gathered without a line feed. Because
    // peeking consumes nothing beyond the line feed, any later bytes stay in the socket for the
    // next read.
    while (line->size() <= kLongestLine) {
        const ssize_t seen = recv(fd, buffer, sizeof buffer, MSG_PEEK);
        if (seen < 0 && errno == EINTR) {
            continue;
        }
        if (seen <= 0) {
            return false;
        }
        const char *end = static_cast<const char *>(memchr(buffer, '\n', static_cast<size_t>(seen)));
        const size_t take =
            end != nullptr ? static_cast<size_t>(end - buffer) + 1 : static_cast<size_t>(seen);
        ssize_t taken;
        do {
            taken = recv(fd, buffer, take, 0);
        } while (taken < 0 && errno == EINTR);
        // The peek has already shown these bytes, so taking fewer than take means the socket
        // failed.
        if (taken != static_cast<ssize_t>(take)) {
            return false;
        }
        line->append(buffer, take);
        if (end != nullptr) {
            while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
                line->pop_back();
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<int> SocketList() {
    std::vector<int> sockets;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return sockets;
    }
    struct stat status;
    while (const struct dirent *entry = readdir(directory)) {
        const int fd = atoi(entry->d_name);
        // atoi returns 0 for "." and "..", so descriptor 0 is accepted only when the name is
        // literally "0", and the directory's own descriptor is skipped. If /proc/self/fd cannot be
        // opened, the list is empty.
        if ((fd != 0 || strcmp(entry->d_name, "0") == 0) && fd != dirfd(directory) &&
            fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.push_back(fd);
        }
    }
    closedir(directory);
    return sockets;
}

void RememberControlSocket(netbuf *connection, const std::vector<int> &before) {
    std::vector<int> opened;
    for (const int fd : SocketList()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            opened.push_back(fd);
        }
    }
    // When no new socket or more than one appeared, nothing is recorded, and commands on this
    // connection then return 0.
    if (opened.size() == 1) {
        controlSockets.emplace_back(connection, opened[0]);
    }
}

void ForgetControlSocket(netbuf *connection) {
    controlSockets.erase(
        std::remove_if(controlSockets.begin(), controlSockets.end(),
                       [connection](const auto &entry) { return entry.first == connection; }),
        controlSockets.end());
}

int SendFtpCommand(netbuf *connection, const std::string &command, FtpReply *reply) {
    *reply = FtpReply();
    const int fd = ControlSocket(connection);
    // A CR or LF inside the command would let the server read it as two commands, so such a
    // command is never sent.
    if (fd < 0 || command.find_first_of("\r\n") != std::string::npos) {
        return 0;
    }
    BeginFtpStep(connection, FtpWait::Reply, VisibleText(command).c_str());
    if (SendAll(fd, command + "\r\n")) {
        reply->code = ReadFtpReply(fd, reply);
    }
    // A reply the watchdog cut short is no reply.
    if (EndFtpWait()) {
        reply->code = 0;
    }
    return reply->code;
}

int ReadFtpReply(int fd, FtpReply *reply) {
    std::string line;
    if (!ReadLine(fd, &line) || ReplyCode(line) == 0) {
        return 0;
    }
    const int code = ReplyCode(line);
    reply->lines.push_back(line);
    // Example: "211-Features" opens a multi-line reply, lines are gathered until "211 End" or a
    // bare "211", and 211 is returned. Reaching kMostLines lines first returns 0.
    if (line.size() > 3 && line[3] == '-') {
        for (;;) {
            if (reply->lines.size() >= kMostLines || !ReadLine(fd, &line)) {
                return 0;
            }
            reply->lines.push_back(line);
            if (ReplyCode(line) == code && (line.size() == 3 || line[3] == ' ')) {
                break;
            }
        }
    }
    return code;
}

void RecordFtpCommandFailure(netbuf *connection, const std::string &command, const FtpReply &reply) {
    const std::string cut = FtpCutCause(connection);
    // A cause from the watchdog takes precedence. Otherwise a nonzero code means ReadFtpReply
    // stored at least one line, so the last line can be quoted.
    if (!cut.empty()) {
        RecordCause("%s", cut.c_str());
    } else if (reply.code != 0) {
        RecordCause("%s: %s", VisibleText(command).c_str(), VisibleText(reply.lines.back()).c_str());
    } else {
        RecordCause("%s: the %s closed the connection", VisibleText(command).c_str(),
                    FtpServerName(connection));
    }
}

}  // namespace meterupgrade

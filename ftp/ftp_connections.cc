#include "ftp/ftp_connections.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/visible_text.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"
#include "ftp/ftp_commands.h"

namespace meterupgrade {

namespace {

// ftplib builds "USER name" and "PASS word" in a 64-byte buffer and refuses,
// without sending anything, a name or password that does not fit.
constexpr size_t kLongestLoginText = 57;

// The server's reply that refused the last command, for a message. A
// connection that never opened has none, and one that broke off has only the
// reply to an earlier command, which says nothing of this failure: the
// message then shows an empty text.
const char *RefusalReply(netbuf *connection) {
    const char *reply = connection != nullptr ? FtpLastResponse(connection) : nullptr;
    return reply != nullptr && (reply[0] == '4' || reply[0] == '5') ? reply : "";
}

// A reply without its line end, made safe to print.
std::string ReplyLine(const char *reply) {
    std::string line = reply;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return VisibleText(line);
}

// Why ftplib cannot connect to `host` at all, or nullptr when it can try.
const char *HostProblem(const char *host) {
    const char *colon = strchr(host, ':');
    if (colon == nullptr) {
        return nullptr;
    }
    if (strchr(colon + 1, ':') != nullptr || colon == host) {
        return "IPv6 addresses cannot be used";
    }
    const char *port = colon + 1;
    if (*port != '\0' && strspn(port, "0123456789") == strlen(port)) {
        const long number = strtol(port, nullptr, 10);
        return number >= 1 && number <= 65535 ? nullptr : "the port is not a port number";
    }
    return getservbyname(port, "tcp") != nullptr ? nullptr : "the port is not a known service";
}

void CheckHost(const char *host) {
    const char *problem = host != nullptr ? HostProblem(host) : nullptr;
    if (problem != nullptr) {
        printf("Unable to connect to node %s\n.", host);
        PrintCause("%s: %s", VisibleText(host).c_str(), problem);
        ExitRun(ExitConnect);
    }
}

// Shutdown's close of the FTP connections: the file server's, then the
// meter's, each written out to the log before the next.
void CloseFtpConnections() {
    CloseFtpConnection(settings.ftpServerConnection);
    fflush(stdout);
    CloseFtpConnection(settings.meterFtpConnection);
    fflush(stdout);
}

// Connects to host and logs in; the handle goes into *connection and stays
// there for Shutdown to close, also when the login is refused.
void OpenFtpConnection(const char *host, const char *user, const char *password, netbuf **connection,
                       const char *server) {
    closeFtpConnections = CloseFtpConnections;
    const std::vector<int> socketsBefore = SocketList();
    errno = 0;
    BeginFtpWait(nullptr, FtpWait::Connect, server, host);
    const int connected = FtpConnect(host, connection);
    const int error = errno;
    EndFtpWait();
    if (connected == 0) {
        printf("Unable to connect to node %s\n%s.", host,
               VisibleText(RefusalReply(*connection), true).c_str());
        if (const std::string cut = FtpCutCause(nullptr); !cut.empty()) {
            PrintCause("%s", cut.c_str());
        } else if (error != 0) {
            PrintCause("%s: %s", VisibleText(host).c_str(), strerror(error));
        } else {
            PrintCause("%s: the %s closed the connection without a greeting", VisibleText(host).c_str(),
                       server);
        }
        ExitRun(ExitConnect);
    }
    RememberFtpControl(*connection);
    RememberControlSocket(*connection, socketsBefore);
    const char *tooLong = strlen(user) > kLongestLoginText       ? "user name"
                          : strlen(password) > kLongestLoginText ? "password"
                                                                 : nullptr;
    if (tooLong != nullptr) {
        printf("Login failure\n.");
        PrintCause("ftplib cannot send a %s longer than %zu characters", tooLong, kLongestLoginText);
        ExitRun(ExitLogin);
    }
    // When no reply to USER arrives, FtpLogin takes the server's last reply
    // for it and counts a positive one as a login without password; that
    // would be the greeting of a server that then closed the connection.
    // Forgetting the greeting (in BeginFtpStep) makes such a login fail.
    const std::string step = "login as " + VisibleText(user);
    BeginFtpStep(*connection, FtpWait::Reply, step.c_str());
    const int loggedIn = FtpLogin(user, password, *connection);
    EndFtpWait();
    if (loggedIn == 0) {
        printf("Login failure\n%s.", VisibleText(FtpLastResponse(*connection), true).c_str());
        RecordFtpFailure(*connection, step.c_str());
        ExitRun(ExitLogin);
    }
}

}  // namespace

void CheckFtpHosts() {
    if (settings.localFiles == 0) {
        CheckHost(settings.ftpHost);
    }
    CheckHost(settings.meterHost);
}

void OpenFtpServerConnection() {
    OpenFtpConnection(settings.ftpHost, settings.ftpUser, settings.ftpPassword, &settings.ftpServerConnection,
                      "file server");
}

void OpenMeterFtpConnection() {
    OpenFtpConnection(settings.meterHost, settings.meterFtpUser, settings.meterFtpPassword,
                      &settings.meterFtpConnection, "meter's FTP server");
}

void ReopenMeterFtpConnectionIfLost() {
    netbuf *connection = settings.meterFtpConnection;
    std::string lost = FtpCutCause(connection);
    if (lost.empty()) {
        FtpReply reply;
        if (SendFtpCommand(connection, "NOOP", &reply) / 100 == 2) {
            return;
        }
        lost = FtpCutCause(connection);
        if (lost.empty()) {
            lost = reply.code != 0 ? "NOOP: " + VisibleText(reply.lines.back())
                                   : "NOOP: the meter's FTP server closed the connection";
        }
    }
    PrintCause("%s; logging in to the meter's FTP server again", lost.c_str());
    settings.meterFtpConnection = nullptr;
    CloseFtpConnection(connection);
    OpenMeterFtpConnection();
}

void CloseFtpConnection(netbuf *connection) {
    if (connection == nullptr) {
        return;
    }
    // FtpQuit, not FtpClose: ftplib's FtpClose does not free a control
    // connection's buffer. On a connection already cut off or closed by the
    // server, QUIT fails at once.
    BeginFtpStep(connection, FtpWait::Quit, "QUIT");
    FtpQuit(connection);
    EndFtpWait();
    ForgetFtpControl(connection);
    ForgetControlSocket(connection);
}

const char *FtpServerName(netbuf *connection) {
    return connection == settings.ftpServerConnection ? "file server" : "meter's FTP server";
}

void BeginFtpStep(netbuf *connection, FtpWait wait, const char *step) {
    FtpLastResponse(connection)[0] = '\0';
    BeginFtpWait(connection, wait, FtpServerName(connection), step);
}

void RecordFtpFailure(netbuf *connection, const char *step) {
    if (const std::string cut = FtpCutCause(connection); !cut.empty()) {
        RecordCause("%s", cut.c_str());
        return;
    }
    const char *reply = FtpLastResponse(connection);
    if (reply[0] != '\0') {
        RecordCause("%s: %s", step, ReplyLine(reply).c_str());
    } else {
        RecordCause("%s: the %s closed the connection", step, FtpServerName(connection));
    }
}

}  // namespace meterupgrade

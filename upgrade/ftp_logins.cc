#include "upgrade/ftp_logins.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/visible_text.h"
#include "ftp/ftp_connection.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// ftplib builds "USER name" and "PASS word" in a 64-byte buffer and refuses,
// without sending anything, a name or password that does not fit.
constexpr size_t kLongestLoginText = 57;

// The server's reply that refused the last command, for a message. A
// connection that never opened has none, and one that broke off has only the
// reply to an earlier command, which says nothing of this failure: the
// message then shows an empty text.
const char *RefusalReply(const FtpConnection *connection) {
    const char *reply = connection->handle != nullptr ? FtpLastResponse(connection->handle) : nullptr;
    return reply != nullptr && (reply[0] == '4' || reply[0] == '5') ? reply : "";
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

// Connects to host and logs in; the record goes into *connection and stays
// there for Shutdown to close, also when the login is refused.
void OpenFtpConnection(const char *host, const char *user, const char *password, FtpConnection **connection,
                       const char *server) {
    *connection = NewFtpConnection(server);
    std::string cause;
    if (!ConnectFtp(*connection, host, &cause)) {
        printf("Unable to connect to node %s\n%s.", host,
               VisibleText(RefusalReply(*connection), true).c_str());
        PrintCause("%s", cause.c_str());
        ExitRun(ExitConnect);
    }
    const char *tooLong = strlen(user) > kLongestLoginText       ? "user name"
                          : strlen(password) > kLongestLoginText ? "password"
                                                                 : nullptr;
    if (tooLong != nullptr) {
        printf("Login failure\n.");
        PrintCause("ftplib cannot send a %s longer than %zu characters", tooLong, kLongestLoginText);
        ExitRun(ExitLogin);
    }
    if (!LoginFtp(*connection, user, password)) {
        printf("Login failure\n%s.", VisibleText(FtpLastResponse((*connection)->handle), true).c_str());
        ExitRun(ExitLogin);
    }
}

// Logs out of the meter's FTP server, whose connection is gone, and in again.
void LogInAgain(const std::string &lost) {
    PrintCause("%s; logging in to the meter's FTP server again", lost.c_str());
    FtpConnection *connection = settings.meterFtpConnection;
    settings.meterFtpConnection = nullptr;
    CloseFtpConnection(connection);
    OpenMeterFtpConnection();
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
    FtpConnection *connection = settings.meterFtpConnection;
    std::string lost = FtpCutCause(connection);
    if (lost.empty()) {
        FtpReply reply;
        // Its failure is said below, as the reason to log in again.
        if (FtpCommand(connection, "NOOP", &reply, false) / 100 == 2) {
            return;
        }
        lost = FtpCutCause(connection);
        if (lost.empty()) {
            lost = reply.code != 0 ? "NOOP: " + ReplyText(reply)
                                   : "NOOP: the meter's FTP server closed the connection";
        }
    }
    LogInAgain(lost);
}

void ReopenMeterFtpConnectionIfCut() {
    if (const std::string lost = FtpCutCause(settings.meterFtpConnection); !lost.empty()) {
        LogInAgain(lost);
    }
}

void CloseFtpConnections() {
    CloseFtpConnection(settings.ftpServerConnection);
    settings.ftpServerConnection = nullptr;
    fflush(stdout);
    CloseFtpConnection(settings.meterFtpConnection);
    settings.meterFtpConnection = nullptr;
    fflush(stdout);
}

}  // namespace meterupgrade

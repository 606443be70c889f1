#include "transfer/ftp_connections.h"

#include <ftplib.h>
#include <stdio.h>

#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The server's reply that refused the last command, for a message. A
// connection that never opened has none, and one that broke off has only the
// reply to an earlier command, which says nothing of this failure: the
// message then shows an empty text.
const char *RefusalReply(netbuf *connection) {
    const char *reply = connection != nullptr ? FtpLastResponse(connection) : nullptr;
    return reply != nullptr && (reply[0] == '4' || reply[0] == '5') ? reply : "";
}

// Connects to host and logs in; the handle goes into *connection and stays
// there for Shutdown to close, also when the login is refused.
void OpenFtpConnection(const char *host, const char *user, const char *password, netbuf **connection) {
    if (FtpConnect(host, connection) == 0) {
        printf("Unable to connect to node %s\n%s.", host, RefusalReply(*connection));
        ExitRun(ExitConnect);
    }
    // When no reply to USER arrives, FtpLogin takes the server's last reply
    // for it and counts a positive one as a login without password; that
    // would be the greeting of a server that then closed the connection.
    // Forgetting the greeting makes such a login fail.
    FtpLastResponse(*connection)[0] = '\0';
    if (FtpLogin(user, password, *connection) == 0) {
        printf("Login failure\n%s.", RefusalReply(*connection));
        ExitRun(ExitLogin);
    }
}

}  // namespace

void OpenFtpServerConnection() {
    OpenFtpConnection(settings.ftpHost, settings.ftpUser, settings.ftpPassword, &settings.ftpServerConnection);
}

void OpenMeterFtpConnection() {
    OpenFtpConnection(settings.meterHost, settings.meterFtpUser, settings.meterFtpPassword,
                      &settings.meterFtpConnection);
}

}  // namespace meterupgrade

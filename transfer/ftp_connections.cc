#include "transfer/ftp_connections.h"

#include <ftplib.h>
#include <stdio.h>

#include "driver/exit_status.h"
#include "driver/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The server's last reply on a connection. A connection that never opened
// has none, and the message then shows an empty text.
const char *LastReply(netbuf *connection) {
    const char *reply = connection != nullptr ? FtpLastResponse(connection) : nullptr;
    return reply != nullptr ? reply : "";
}

// Connects to host and logs in; the handle goes into *connection and stays
// there for Shutdown to close, also when the login is refused.
void OpenFtpConnection(const char *host, const char *user, const char *password, netbuf **connection) {
    if (FtpConnect(host, connection) == 0) {
        printf("Unable to connect to node %s\n%s.", host, LastReply(*connection));
        ExitRun(ExitConnect);
    }
    if (FtpLogin(user, password, *connection) == 0) {
        printf("Login failure\n%s.", LastReply(*connection));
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

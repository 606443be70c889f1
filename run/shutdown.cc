#include "run/shutdown.h"

#include <ftplib.h>
#include <stdio.h>
#include <stdlib.h>

#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "settings/settings.h"

namespace meterupgrade {

void (*exitRunHook)(int status) = nullptr;

namespace {

// Logs out of an FTP server and closes the control connection. FtpQuit, not
// FtpClose: ftplib's FtpClose does not free a control connection's buffer.
// On a connection the server has already closed, QUIT fails at once.
void CloseFtpConnection(netbuf *connection) {
    if (connection != nullptr) {
        FtpQuit(connection);
    }
}

}  // namespace

void Shutdown() {
    SetFrontPanel(PanelRelease);
    CloseFtpConnection(settings.ftpServerConnection);
    CloseFtpConnection(settings.meterFtpConnection);
    if (settings.remoteConnection != nullptr) {
        RemQuit(settings.remoteConnection);
    }
}

void ExitRun(int status) {
    Shutdown();
    fflush(stdout);
    if (exitRunHook != nullptr) {
        exitRunHook(status);
    }
    exit(status);
}

}  // namespace meterupgrade

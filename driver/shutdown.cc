/*
 * Releases the front panel and closes whichever FTP and remote connections are set. ExitRun runs
 * that shutdown, flushes standard output, calls exitRunHook with the status when one is set, and
 * then exits with that status.
 */
#include "driver/shutdown.h"

#include <ftplib.h>
#include <stdio.h>
#include <stdlib.h>

#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "settings/settings.h"

namespace meterupgrade {

void (*exitRunHook)(int status) = nullptr;

void Shutdown() {
    SetFrontPanel(PanelRelease);
    if (settings.ftpServerConnection != nullptr) {
        FtpClose(settings.ftpServerConnection);
    }
    if (settings.meterFtpConnection != nullptr) {
        FtpClose(settings.meterFtpConnection);
    }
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

#include "upgrade/staging.h"

#include <ftplib.h>
#include <stdio.h>
#include <string.h>

#include "console/live_display.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "settings/settings.h"
#include "ftp/ftp_file.h"

namespace meterupgrade {

namespace {

// Downloads remotePath to localName. The path buffer may hold the remote
// path itself, so it receives the local name only after the download.
void FetchImage(const char *image, const char *localName, const char **path, char *buffer) {
    char text[64];
    snprintf(text, sizeof text, "Downloading %s file to local PC... ", image);
    BeginProgressLine(text);
    if (DownloadFile(localName, *path, settings.ftpServerConnection) != 1) {
        EndProgressLine(InterruptingSignal() != 0 ? "interrupted.\n" : "failed.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n");
    memcpy(buffer, localName, strlen(localName) + 1);
    *path = buffer;
}

}  // namespace

void FetchFirmwareFiles() {
    if (settings.upgradeInguard == 1) {
        FetchImage("Inguard", kLocalInguardName, &settings.inguardPath, settings.inguardPathBuffer);
    }
    if (settings.upgradeOutguard == 1) {
        ExitRunIfInterrupted();
        FetchImage("Outguard", kLocalOutguardName, &settings.outguardPath, settings.outguardPathBuffer);
    }
}

}  // namespace meterupgrade

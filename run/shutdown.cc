#include "run/shutdown.h"

#include <stdio.h>
#include <stdlib.h>

#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "settings/settings.h"

namespace meterupgrade {

void (*exitRunHook)(int status) = nullptr;
void (*closeFtpConnections)() = nullptr;

void Shutdown() {
    // What has been printed reaches the log before each step that could
    // still take a moment; a terminal that has gone away (SIGHUP) makes the
    // writes fail, which changes nothing here.
    fflush(stdout);
    SetFrontPanel(PanelRelease);
    fflush(stdout);
    if (closeFtpConnections != nullptr) {
        closeFtpConnections();
    }
    if (settings.remoteConnection != nullptr) {
        RemQuit(settings.remoteConnection);
    }
}

void ExitRun(int status) {
    PrintRecordedCause();
    Shutdown();
    fflush(stdout);
    if (exitRunHook != nullptr) {
        exitRunHook(status);
    }
    // An interrupted run ends by its signal, so that a shell or a fleet
    // script sees how it ended; the meter has been released above.
    ReraiseInterruption();
    exit(status);
}

void ExitRunIfInterrupted() {
    if (InterruptingSignal() != 0) {
        RecordCause("interrupted by %s", InterruptionName());
        ExitRun(ExitFailed);
    }
}

}  // namespace meterupgrade

#include "run/shutdown.h"

#include <stdio.h>
#include <stdlib.h>

#include "remote/remote_connection.h"
#include "remote/remote_interruption.h"
#include "remote/riduda.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/monitor.h"
#include "run/sleep_inhibitor.h"
#include "settings/settings.h"

namespace meterupgrade {

void (*exitRunHook)(int status) = nullptr;
void (*closeFtpConnections)() = nullptr;

bool Shutdown() {
    // What has been printed reaches the log before each step that could
    // still take a moment; a terminal that has gone away (SIGHUP) makes the
    // writes fail, which changes nothing here.
    fflush(stdout);
    // The release goes out, and is awaited, whatever signal came.
    FinishRemoteWaits();
    const bool released = SetFrontPanel(PanelRelease);
    AllowSleep();
    fflush(stdout);
    if (closeFtpConnections != nullptr) {
        closeFtpConnections();
    }
    if (settings.remoteConnection != nullptr) {
        RemQuit(settings.remoteConnection);
    }
    return released;
}

void ExitRun(int status) {
    PrintRecordedCause();
    const bool released = Shutdown();
    fflush(stdout);
    // Whatever the run's end, the operator learns that the panel may still
    // be locked, after the cause of a failure; the power cycle that starts
    // the new firmware frees it.
    if (!released) {
        PrintCause(
            "syst:loc: the meter did not confirm the release of its front panel; "
            "it may stay locked until the meter is power-cycled");
    }
    // Nothing is left to watch: no thread outlives the run.
    StopMonitor();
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

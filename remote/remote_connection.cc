#include "remote/remote_connection.h"

#include <stdio.h>
#include <string.h>

#include "run/cause.h"
#include "run/exit_status.h"
#include "console/live_display.h"
#include "run/shutdown.h"
#include "run/time_limits.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The version text with room for its terminating zero: the library is given
// one byte less than the buffer holds.
constexpr int kVersionBufferSize = 501;

// Sends a command text without its terminating zero.
int SendCommand(const char *text) {
    return RemWrite(text, static_cast<int>(strlen(text)), settings.remoteConnection);
}

void PrintVersionInformation() {
    char version[kVersionBufferSize];
    memset(version, 0, sizeof version);
    SetReplyTimeout(kRemoteReplySeconds);
    if (RemVersion(version, kVersionBufferSize - 1, settings.remoteConnection) == 0) {
        printf("Unable to retrieve version information.\n");
        return;
    }
    PrintVersionReport(version);
}

}  // namespace

void SetReplyTimeout(int seconds) {
    settings.remoteConnection->requestFlag = 1;
    settings.remoteConnection->replyTimeout = seconds;
}

void OpenRemoteConnection() {
    BeginProgressLine("Connecting to the meter's remote interface... ");
    if (RemConnect(settings.meterHost, settings.port, &settings.remoteConnection) == 0) {
        EndProgressLine("failed.\n");
        settings.remoteUsable = 0;
        printf("Error connecting to %s on port %d.\n", settings.meterHost, settings.port);
        if (settings.mode != ModeOutguard) {
            printf("Please make sure that Ethernet is selected as the remote interface port on the meter.\n");
            PrintCause("%s port %d: cannot connect to the meter's remote interface", settings.meterHost,
                       settings.port);
            ExitRun(ExitConnect);
        }
        return;
    }
    EndProgressLine("done.\n");

    if (SendCommand("L1\n") == 0) {
        printf("Unable to switch command mode\n");
        PrintCause("L1: the meter's remote interface did not take the command");
        ExitRun(ExitFailed);
    }

    SetReplyTimeout(kRemoteReplySeconds);
    if (RemWizard(settings.wizardPassword, settings.remoteConnection) == 0) {
        printf("Unable to use the Wizard mode.\n");
        if (settings.mode != ModeOutguard) {
            PrintCause("WIZARD: the meter refused the Wizard mode or did not answer");
            ExitRun(ExitFailed);
        }
        return;
    }

    PrintVersionInformation();
}

bool SetFrontPanel(FrontPanelRequest request) {
    if (settings.remoteUsable != 1 || settings.remoteConnection == nullptr) {
        return true;
    }
    switch (request) {
        case PanelRelease:
            return SendCommand("syst:loc\n") != 0;
        case PanelLockAndAnnounce: {
            const bool local = SendCommand("syst:loc\n") != 0;
            const bool locked = SendCommand("syst:rwl\n") != 0;
            const bool announced = SendCommand("disp:text \"UPGRADING...\"\n") != 0;
            return local && locked && announced;
        }
    }
    return true;
}

}  // namespace meterupgrade

#include "remote/remote_connection.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "run/cause.h"
#include "run/exit_status.h"
#include "console/live_display.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "run/time_limits.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The cause line of a failed step of the preparation: the signal that ended
// the library's wait, when one did, else what the meter did.
void PrintStepCause(const char *step, const char *failure) {
    if (InterruptingSignal() != 0) {
        PrintCause("%s: interrupted by %s", step, InterruptionName());
    } else {
        PrintCause("%s: %s", step, failure);
    }
}

void PrintVersionInformation() {
    char version[kVersionTextSize];
    if (!ReadVersionText(version)) {
        printf("Unable to retrieve version information.\n");
        if (InterruptingSignal() != 0) {
            RecordCause("VERSION?: interrupted by %s", InterruptionName());
        }
        return;
    }
    PrintVersionReport(version);
}

}  // namespace

void SetReplyTimeout(int seconds) {
    settings.remoteConnection->requestFlag = 1;
    settings.remoteConnection->replyTimeout = seconds;
}

// Sends a command text without its terminating zero.
int SendCommand(const char *text) {
    return RemWrite(text, static_cast<int>(strlen(text)), settings.remoteConnection);
}

bool EnterWizardMode() {
    SetReplyTimeout(kRemoteReplySeconds);
    return RemWizard(settings.wizardPassword, settings.remoteConnection) != 0;
}

bool ReadVersionText(char *version) {
    // The library is given one byte less than the buffer holds, so the text
    // always ends in a zero.
    memset(version, 0, kVersionTextSize);
    SetReplyTimeout(kRemoteReplySeconds);
    return RemVersion(version, kVersionTextSize - 1, settings.remoteConnection) != 0;
}

void OpenRemoteConnection() {
    BeginProgressLine("Connecting to the meter's remote interface... ");
    if (RemConnect(settings.meterHost, settings.port, &settings.remoteConnection) == 0) {
        EndProgressLine("failed.\n");
        settings.remoteUsable = 0;
        printf("Error connecting to %s on port %d.\n", settings.meterHost, settings.port);
        if (settings.mode != ModeOutguard) {
            printf("Please make sure that Ethernet is selected as the remote interface port on the meter.\n");
        }
        // In mode "og" the Outguard can travel without the remote interface;
        // an interrupted run ends here all the same.
        if (settings.mode != ModeOutguard || InterruptingSignal() != 0) {
            const std::string step = std::string(settings.meterHost) + " port " + std::to_string(settings.port);
            PrintStepCause(step.c_str(), "cannot connect to the meter's remote interface");
            ExitRun(ExitConnect);
        }
        return;
    }
    EndProgressLine("done.\n");

    if (SendCommand("L1\n") == 0) {
        printf("Unable to switch command mode\n");
        PrintStepCause("L1", "the meter's remote interface did not take the command");
        ExitRun(ExitFailed);
    }

    if (!EnterWizardMode()) {
        printf("Unable to use the Wizard mode.\n");
        if (settings.mode != ModeOutguard || InterruptingSignal() != 0) {
            PrintStepCause("WIZARD", "the meter refused the Wizard mode or did not answer");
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

#include "remote/remote_connection.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "console/live_display.h"
#include "remote/remote_interruption.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "run/time_limits.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// The version text of the report printed before the upgrade; empty when the
// meter gave none.
std::string shownVersion;

// Set once the lock has been sent: from then on the release matters.
bool lockSent = false;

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
    if (!ReadVersionText(settings.remoteConnection, version)) {
        printf("Unable to retrieve version information.\n");
        if (InterruptingSignal() != 0) {
            RecordCause("VERSION?: interrupted by %s", InterruptionName());
        }
        return;
    }
    shownVersion = version;
    PrintVersionReport(version);
}

// The release once more, on a connection of its own: the one the first try
// used may be out of step or held by the meter.
bool ReleaseOnFreshConnection() {
    RemQuit(settings.remoteConnection);
    settings.remoteConnection = nullptr;
    if (RemConnect(settings.meterHost, settings.port, &settings.remoteConnection) == 0) {
        settings.remoteConnection = nullptr;
        return false;
    }
    // One batch: a meter that holds lines while it programs gets both at once.
    return SendCommand(settings.remoteConnection, "L1\nsyst:loc\n") != 0;
}

}  // namespace

void ReleaseFrontPanel() {
    FinishRemoteWaits();
    if (!SetFrontPanel(PanelRelease)) {
        // Whatever the run's end, the operator learns that the panel may
        // still be locked, after the cause of a failure; the power cycle
        // that starts the new firmware frees it.
        PrintCause(
            "syst:loc: the meter did not confirm the release of its front panel; "
            "it may stay locked until the meter is power-cycled");
    }
}

void CloseRemoteConnection() {
    if (settings.remoteConnection != nullptr) {
        RemQuit(settings.remoteConnection);
    }
}

const std::string &ShownVersion() {
    return shownVersion;
}

void SetReplyTimeout(RemoteConnection *connection, int seconds) {
    connection->requestFlag = 1;
    connection->replyTimeout = seconds;
}

// Sends a command text without its terminating zero.
int SendCommand(RemoteConnection *connection, const char *text) {
    return RemWrite(text, static_cast<int>(strlen(text)), connection);
}

bool EnterWizardMode(RemoteConnection *connection) {
    SetReplyTimeout(connection, kRemoteReplySeconds);
    return RemWizard(UpgradeSettings::wizardPassword, connection) != 0;
}

bool ReadVersionText(RemoteConnection *connection, char *version) {
    // The library is given one byte less than the buffer holds, so the text
    // always ends in a zero.
    memset(version, 0, kVersionTextSize);
    SetReplyTimeout(connection, kRemoteReplySeconds);
    return RemVersion(version, kVersionTextSize - 1, connection) != 0;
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
            const std::string step =
                std::string(settings.meterHost) + " port " + std::to_string(settings.port);
            PrintStepCause(step.c_str(), "cannot connect to the meter's remote interface");
            ExitRun(ExitConnect);
        }
        return;
    }
    EndProgressLine("done.\n");

    if (SendCommand(settings.remoteConnection, "L1\n") == 0) {
        printf("Unable to switch command mode\n");
        PrintStepCause("L1", "the meter's remote interface did not take the command");
        ExitRun(ExitFailed);
    }

    if (!EnterWizardMode(settings.remoteConnection)) {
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
            if (SendCommand(settings.remoteConnection, "syst:loc\n") != 0 || !lockSent) {
                return true;
            }
            return ReleaseOnFreshConnection();
        case PanelLockAndAnnounce: {
            lockSent = true;
            const bool local = SendCommand(settings.remoteConnection, "syst:loc\n") != 0;
            // The lock once more when unconfirmed; after a lost reply the
            // library sends it on a fresh connection.
            const bool locked = SendCommand(settings.remoteConnection, "syst:rwl\n") != 0 ||
                                SendCommand(settings.remoteConnection, "syst:rwl\n") != 0;
            const bool announced =
                SendCommand(settings.remoteConnection, "disp:text \"UPGRADING...\"\n") != 0;
            if (!locked) {
                PrintCause(
                    "syst:rwl: the meter did not confirm the lock of its front panel; "
                    "it may not be locked during the upgrade");
            }
            return local && locked && announced;
        }
    }
    return true;
}

}  // namespace meterupgrade

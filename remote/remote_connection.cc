#include "remote/remote_connection.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "console/live_display.h"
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
    if (!ReadVersionText(version)) {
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
    return SendCommand("L1\nsyst:loc\n") != 0;
}

// Whole seconds, as the remote-interface library counts them before its own
// scaling, in which what is left until the deadline passes; at least 1.
int SecondsLeft(Clock::time_point deadline) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count() / TimeScale();
    return static_cast<int>(std::max(1.0, std::min(floor(left), 1e9)));
}

long SecondsSince(Clock::time_point start) {
    return lround(std::chrono::duration<double>(Clock::now() - start).count());
}

// The version of an Inguard item ("1.12" of "Inguard 1.12"), for "was ...".
std::string VersionOf(const std::string &item) {
    return item.empty() ? "not shown" : item.substr(strlen("Inguard "));
}

// The answer to the Inguard request was lost while time was left: asks the
// meter for its version (on the fresh connection the library opens) until
// the programming has visibly ended or the deadline has passed, and records
// what was seen as the cause line.
void WatchLostProgramming(const char *path, Clock::time_point sent, Clock::time_point deadline) {
    const std::string before = InguardItem(shownVersion.c_str());
    const auto period = ScaledLimit(kInguardWatchPeriodSeconds);
    // What the last version report said: "Inguard 2.04, was 1.12"; empty
    // while the meter has not answered.
    std::string reports;
    while (Clock::now() < deadline) {
        char version[kVersionTextSize];
        memset(version, 0, sizeof version);
        SetReplyTimeout(SecondsLeft(deadline));
        const auto asked = Clock::now();
        if (RemVersion(version, kVersionTextSize - 1, settings.remoteConnection) != 0) {
            const std::string now = InguardItem(version);
            reports = (now.empty() ? "no Inguard" : now) + ", was " + VersionOf(before);
            const bool held = Clock::now() - asked > period;
            if (held || (!before.empty() && now != before)) {
                RecordCause(
                    "IGUPGRADE %s: the meter's answer was lost; %ld s after the request the meter "
                    "answered again and reports %s",
                    path, SecondsSince(sent), reports.c_str());
                return;
            }
        }
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        std::this_thread::sleep_for(std::min<Clock::duration>(period, left));
    }
    if (!reports.empty()) {
        RecordCause(
            "IGUPGRADE %s: the meter's answer was lost; %ld s after the request the meter still "
            "reports %s, and may still be programming",
            path, SecondsSince(sent), reports.c_str());
    } else {
        RecordCause(
            "IGUPGRADE %s: the meter's answer was lost, and the meter did not answer again within "
            "%ld s of the request",
            path, SecondsSince(sent));
    }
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
            const std::string step =
                std::string(settings.meterHost) + " port " + std::to_string(settings.port);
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
            if (SendCommand("syst:loc\n") != 0 || !lockSent) {
                return true;
            }
            return ReleaseOnFreshConnection();
        case PanelLockAndAnnounce: {
            lockSent = true;
            const bool local = SendCommand("syst:loc\n") != 0;
            // The lock once more when unconfirmed; after a lost reply the
            // library sends it on a fresh connection.
            const bool locked = SendCommand("syst:rwl\n") != 0 || SendCommand("syst:rwl\n") != 0;
            const bool announced = SendCommand("disp:text \"UPGRADING...\"\n") != 0;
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

bool ProgramInguard(const char *path, int timeoutSeconds) {
    const auto sent = Clock::now();
    const auto deadline = sent + ScaledLimit(timeoutSeconds);
    SetReplyTimeout(timeoutSeconds);
    if (RemIgUpgrade(path, settings.remoteConnection) != 0) {
        return true;
    }
    // Without the library's word on it, a failed request may have lost its
    // answer: the meter is watched rather than left programming.
    const bool lost = RemReplyLost == nullptr || RemReplyLost(settings.remoteConnection) != 0;
    if (lost && Clock::now() < deadline) {
        WatchLostProgramming(path, sent, deadline);
    } else {
        RecordCause("IGUPGRADE %s: the meter did not report the Inguard programmed", path);
    }
    return false;
}

}  // namespace meterupgrade

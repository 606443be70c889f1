#include "info/meter_query.h"

#include <string.h>

#include "console/visible_text.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The version text with room for its terminating zero: the library is given
// one byte less than the buffer holds. The same size as the upgrade's.
constexpr int kVersionBufferSize = 501;
// How long the meter may take to answer the Wizard and version requests, in
// seconds (scaled by METER_UPGRADE_TIME_SCALE inside the library).
constexpr int kReplyTimeout = 5;

int SendCommand(const char *text, RemoteConnection *connection) {
    return RemWrite(text, static_cast<int>(strlen(text)), connection);
}

void SetReplyTimeout(RemoteConnection *connection) {
    connection->requestFlag = 1;
    connection->replyTimeout = kReplyTimeout;
}

// Command mode, Wizard mode and the version request on an open connection.
int ReadItems(const char *host, RemoteConnection *connection, std::vector<std::string> *items) {
    const std::string shownHost = VisibleText(host);
    if (SendCommand("L1\n", connection) == 0) {
        PrintCause("%s: the meter refused the command mode (L1)", shownHost.c_str());
        return ExitFailed;
    }
    SetReplyTimeout(connection);
    if (RemWizard(UpgradeSettings::wizardPassword, connection) == 0) {
        PrintCause("%s: the meter refused the Wizard mode", shownHost.c_str());
        return ExitFailed;
    }
    char version[kVersionBufferSize];
    memset(version, 0, sizeof version);
    SetReplyTimeout(connection);
    if (RemVersion(version, kVersionBufferSize - 1, connection) == 0) {
        PrintCause("%s: the meter gave no version information", shownHost.c_str());
        return ExitFailed;
    }
    *items = SplitVersionItems(version);
    return ExitOk;
}

}  // namespace

int QueryVersionItems(const char *host, int port, std::vector<std::string> *items) {
    RemInit();
    RemoteConnection *connection = nullptr;
    if (RemConnect(host, port, &connection) == 0) {
        PrintCause("cannot connect to %s on port %d", VisibleText(host).c_str(), port);
        if (connection != nullptr) {
            RemQuit(connection);
        }
        return ExitConnect;
    }
    const int status = ReadItems(host, connection, items);
    // Nothing was locked, but an upgrade ends the same way: the panel is
    // returned to local control whatever happened before.
    SendCommand("syst:loc\n", connection);
    RemQuit(connection);
    return status;
}

}  // namespace meterupgrade

#include "info/meter_query.h"

#include "console/visible_text.h"
#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "run/cause.h"
#include "run/exit_status.h"

namespace meterupgrade {

namespace {

// Command mode, Wizard mode and the version request on the open connection.
int ReadItems(RemoteConnection *connection, const char *host, std::vector<std::string> *items) {
    const std::string shownHost = VisibleText(host);
    if (SendCommand(connection, "L1\n") == 0) {
        PrintCause("%s: the meter refused the command mode (L1)", shownHost.c_str());
        return ExitFailed;
    }
    if (!EnterWizardMode(connection)) {
        PrintCause("%s: the meter refused the Wizard mode", shownHost.c_str());
        return ExitFailed;
    }
    char version[kVersionTextSize];
    if (!ReadVersionText(connection, version)) {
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
    const int status = ReadItems(connection, host, items);
    // No front-panel command: an upgrade may hold this meter's panel locked
    // from another connection, and the command mode and the close leave the
    // panel as it is (docs/remote-protocol.md).
    RemQuit(connection);
    return status;
}

}  // namespace meterupgrade

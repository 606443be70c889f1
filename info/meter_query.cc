#include "info/meter_query.h"

#include <chrono>
#include <string>

#include "console/visible_text.h"
#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/time_limits.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// A request of the query: what it is called in a cause line, and what a
// meter that answered without carrying it out did.
struct Request {
    const char *name;
    const char *refused;
};

constexpr Request kCommandMode = {"the command mode (L1)", "the meter refused the command mode (L1)"};
constexpr Request kWizardMode = {"the Wizard mode", "the meter refused the Wizard mode"};
// The library fails a version request that was answered with a text it
// cannot use (none, or too long) as it fails a refused one.
constexpr Request kVersion = {"the version request",
                              "the meter refused the version request or gave no usable version text"};

// Prints why `request` failed after `took`, saying only what the tool can
// know: a reply that did not come within its limit, one that the library
// says was lost (RemReplyLost, where the library has it) or that the meter
// gave, or, with a library that cannot say, either of the last two.
void PrintFailure(const char *host, const Request &request, RemoteConnection *connection,
                  Clock::duration took) {
    const auto limit = ScaledLimit(kRemoteReplySeconds);
    const bool lost = RemReplyLost == nullptr || RemReplyLost(connection) != 0;
    // The tool's clock started before the library's; a millisecond allows
    // for the rounding of the scaled limit.
    if (lost && took >= limit - std::chrono::milliseconds(1)) {
        PrintCause("%s: no answer to %s within %g s", host, request.name,
                   static_cast<double>(limit.count()) / 1000.0);
    } else if (RemReplyLost == nullptr) {
        PrintCause("%s: %s, or its answer was lost", host, request.refused);
    } else if (lost) {
        PrintCause(
            "%s: the meter's answer to %s was lost: the connection was closed or reset, or the "
            "answer broken",
            host, request.name);
    } else {
        PrintCause("%s: %s", host, request.refused);
    }
}

// Command mode, Wizard mode and the version request on the open connection.
int ReadItems(RemoteConnection *connection, const char *host, std::vector<std::string> *items) {
    const std::string shownHost = VisibleText(host);
    auto asked = Clock::now();
    if (SendCommand(connection, "L1\n") == 0) {
        PrintFailure(shownHost.c_str(), kCommandMode, connection, Clock::now() - asked);
        return ExitFailed;
    }
    asked = Clock::now();
    if (!EnterWizardMode(connection)) {
        PrintFailure(shownHost.c_str(), kWizardMode, connection, Clock::now() - asked);
        return ExitFailed;
    }
    char version[kVersionTextSize];
    asked = Clock::now();
    if (!ReadVersionText(connection, version)) {
        PrintFailure(shownHost.c_str(), kVersion, connection, Clock::now() - asked);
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

#include "upgrade/inguard_programming.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "remote/version_report.h"
#include "run/cause.h"
#include "run/time_limits.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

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
    const std::string before = InguardItem(ShownVersion().c_str());
    const auto period = ScaledLimit(kInguardWatchPeriodSeconds);
    // What the last version report said: "Inguard 2.04, was 1.12"; empty
    // while the meter has not answered.
    std::string reports;
    while (Clock::now() < deadline) {
        char version[kVersionTextSize];
        memset(version, 0, sizeof version);
        SetReplyTimeout(settings.remoteConnection, SecondsLeft(deadline));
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

bool ProgramInguard(const char *path, int timeoutSeconds) {
    const auto sent = Clock::now();
    const auto deadline = sent + ScaledLimit(timeoutSeconds);
    SetReplyTimeout(settings.remoteConnection, timeoutSeconds);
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

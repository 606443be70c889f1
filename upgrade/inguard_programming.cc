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

// What one version request saw.
struct VersionPoll {
    bool answered = false;
    std::string inguard;  // the report's Inguard item; "" when it has none
    Clock::duration took{};
};

// Asks the meter for its version (on the fresh connection the library opens
// after a lost reply), waiting at most `seconds` for the answer.
VersionPoll AskVersion(int seconds) {
    char version[kVersionTextSize];
    memset(version, 0, sizeof version);
    SetReplyTimeout(settings.remoteConnection, seconds);
    const auto asked = Clock::now();
    VersionPoll poll;
    poll.answered = RemVersion(version, kVersionTextSize - 1, settings.remoteConnection) != 0;
    poll.took = Clock::now() - asked;
    if (poll.answered) {
        poll.inguard = InguardItem(version);
    }
    return poll;
}

// The watch over a programming whose answer did not come: what it has seen
// of the meter since the request.
struct Watch {
    const char *path;
    Clock::time_point sent;
    Clock::time_point deadline;
    // What became of the request, as far as the tool knows: "the meter's
    // answer was lost", or only "the request failed".
    const char *failure;
    // The Inguard item of the report shown before the upgrade.
    std::string before;
    // What the last answered version request reported: "Inguard 2.04, was
    // 1.12"; empty while the meter has not answered.
    std::string reports;
    // Set once a version request has waited longer than the watch period:
    // the meter held it, busy with its flash.
    bool held = false;
};

// Takes in one version request. True, with the cause line recorded, when it
// shows the programming over: the meter reports an Inguard other than the
// one shown before, or, having held a request, answers at once again. A
// report without an Inguard item, no answer at all, or a slow answer that
// still reports the old Inguard proves nothing.
bool ShowsProgrammingOver(Watch &w, const VersionPoll &poll) {
    const bool prompt = poll.took <= ScaledLimit(kInguardWatchPeriodSeconds);
    if (poll.answered) {
        w.reports = (poll.inguard.empty() ? "no Inguard" : poll.inguard) + ", was " + VersionOf(w.before);
        if (!w.before.empty() && !poll.inguard.empty() && poll.inguard != w.before) {
            RecordCause("IGUPGRADE %s: %s; %ld s after the request the meter answered again and reports %s",
                        w.path, w.failure, SecondsSince(w.sent), w.reports.c_str());
            return true;
        }
        if (w.held && prompt) {
            RecordCause(
                "IGUPGRADE %s: %s; %ld s after the request the meter, which had held its answers, "
                "answered at once again and reports %s",
                w.path, w.failure, SecondsSince(w.sent), w.reports.c_str());
            return true;
        }
    }
    w.held = w.held || !prompt;
    return false;
}

// Waits one watch period, or what is left of the time when that is less.
void PauseWatch(const Watch &w) {
    const auto left = std::max<Clock::duration>(w.deadline - Clock::now(), Clock::duration::zero());
    std::this_thread::sleep_for(std::min<Clock::duration>(ScaledLimit(kInguardWatchPeriodSeconds), left));
}

// Asks the meter for its version every watch period until the programming
// has visibly ended or the deadline has passed, and records what was seen
// as the cause line.
void WatchProgramming(Watch &w) {
    while (Clock::now() < w.deadline) {
        if (ShowsProgrammingOver(w, AskVersion(SecondsLeft(w.deadline)))) {
            return;
        }
        PauseWatch(w);
    }
    if (!w.reports.empty()) {
        RecordCause(
            "IGUPGRADE %s: %s; %ld s after the request the meter still reports %s, and may still be "
            "programming",
            w.path, w.failure, SecondsSince(w.sent), w.reports.c_str());
    } else {
        RecordCause("IGUPGRADE %s: %s, and the meter did not answer again within %ld s of the request",
                    w.path, w.failure, SecondsSince(w.sent));
    }
}

// The meter answered without programming, or did not answer in time.
void RecordNotProgrammed(const char *path) {
    RecordCause("IGUPGRADE %s: the meter did not report the Inguard programmed", path);
}

}  // namespace

bool ProgramInguard(const char *path, int timeoutSeconds) {
    const auto sent = Clock::now();
    const auto deadline = sent + ScaledLimit(timeoutSeconds);
    SetReplyTimeout(settings.remoteConnection, timeoutSeconds);
    if (RemIgUpgrade(path, settings.remoteConnection) != 0) {
        return true;
    }
    // An answer that has not come by the deadline is not awaited further.
    if (Clock::now() >= deadline) {
        RecordNotProgrammed(path);
        return false;
    }
    Watch w;
    w.path = path;
    w.sent = sent;
    w.deadline = deadline;
    w.failure = "the meter's answer was lost";
    w.before = InguardItem(ShownVersion().c_str());
    if (RemReplyLost != nullptr) {
        // The library tells a refusal (the meter answered) from a lost
        // answer, which is waited out rather than the meter left programming.
        if (RemReplyLost(settings.remoteConnection) == 0) {
            RecordNotProgrammed(path);
        } else {
            WatchProgramming(w);
        }
        return false;
    }
    // A build of the library that cannot say whether the meter answered: the
    // meter's next answer does. One that refused the request is not
    // programming, and answers the version request within its limit with the
    // Inguard it had. Anything else is watched as a lost answer is.
    w.failure = "the request failed";
    const VersionPoll first = AskVersion(kRemoteReplySeconds);
    if (first.answered && first.took <= ScaledLimit(kRemoteReplySeconds) && !w.before.empty() &&
        first.inguard == w.before) {
        RecordNotProgrammed(path);
        return false;
    }
    if (!ShowsProgrammingOver(w, first)) {
        PauseWatch(w);
        WatchProgramming(w);
    }
    return false;
}

}  // namespace meterupgrade

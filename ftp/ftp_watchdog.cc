/*
 * Keeps the FTP side of the monitor's step in one shared record under the monitor's lock.
 * BeginFtpWait stores the control connection, the names and a snapshot of open sockets, then arms
 * the step with Cut. On a cut, the monitor thread runs Cut, which records a cause and shuts down
 * every socket opened since the snapshot, plus the control socket. RememberFtpControl must follow
 * a BeginFtpWait, since it finds the control socket against that snapshot; FtpCutCause reads the
 * causes and ForgetFtpControl drops a connection's records.
 */
#include "ftp/ftp_watchdog.h"

#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "run/interruption.h"
#include "run/time_limits.h"
#include "ftp/socket_options.h"

namespace meterupgrade {

namespace {

// The FTP side of the monitor's step, guarded by the monitor's lock: the
// main thread sets it up before it arms the step, the monitor thread reads
// it when it cuts.
struct FtpSteps {
    // The step under way.
    netbuf *control = nullptr;
    std::string server;
    std::string step;
    // The sockets open when the step began; a cut spares them, except the control socket.
    SocketSnapshot before;

    // Each control connection's socket, and why a connection was cut off.
    std::vector<std::pair<netbuf *, int>> sockets;
    // Causes are appended, so a connection cut twice keeps both, and FtpCutCause returns the
    // first.
    std::vector<std::pair<netbuf *, std::string>> cuts;
};

// Allocated once and never freed, like the monitor it serves.
FtpSteps &State() {
    static FtpSteps *steps = new FtpSteps;
    return *steps;
}

// Reply, and any other value, falls to the reply limit after the switch.
std::chrono::milliseconds Limit(FtpWait wait) {
    switch (wait) {
        case FtpWait::Connect: return ScaledLimit(kFtpConnectSeconds);
        case FtpWait::Reply: break;
        case FtpWait::Quit: return ScaledLimit(kFtpQuitSeconds);
    }
    return ScaledLimit(kFtpReplySeconds);
}

// The first socket remembered for control, or -1 when none was.
int ControlSocket(const FtpSteps &s, netbuf *control) {
    for (const auto &entry : s.sockets) {
        if (entry.first == control) {
            return entry.second;
        }
    }
    return -1;
}

// For example, NoAnswer after 60 s gives "STOR /usr/bin/zfp.new: meter's FTP server did not answer
// within 60 s". %g prints 60, not 60.000000, and snprintf cuts any text longer than 511 bytes.
std::string CutText(const FtpSteps &s, StepOutcome outcome, double seconds) {
    char text[512];
    switch (outcome) {
        case StepOutcome::Interrupted:
            snprintf(text, sizeof text, "%s: interrupted by %s", s.step.c_str(), InterruptionName());
            break;
        case StepOutcome::NoProgress:
            snprintf(text, sizeof text, "%s: no data moved for %g s", s.step.c_str(), seconds);
            break;
        case StepOutcome::Stalled:
            snprintf(text, sizeof text, "%s: the transfer moved under %g bytes/s for %g s", s.step.c_str(),
                     kFtpSpeedFloorBytesPerSecond, seconds);
            break;
        case StepOutcome::NoAnswer:
        case StepOutcome::InTime:
            snprintf(text, sizeof text, "%s: %s did not answer within %g s", s.step.c_str(), s.server.c_str(),
                     seconds);
            break;
    }
    return text;
}

// Shuts down the step's control socket and every socket opened since the
// step began; ftplib's blocked call on any of them then returns. Runs on the
// monitor thread, with its lock held.
void Cut(StepOutcome outcome, double seconds) {
    FtpSteps &s = State();
    s.cuts.emplace_back(s.control, CutText(s, outcome, seconds));
    // Say sockets 3 and 4 were open at the step's start, 7 opened since, and 4 is the control
    // socket: the targets are 7 and 4, and 3 is left alone.
    SocketSnapshot targets = OpenSockets() & ~s.before;
    const int control = ControlSocket(s, s.control);
    if (control >= 0) {
        targets.set(static_cast<size_t>(control));
    }
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (targets.test(static_cast<size_t>(fd))) {
            shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace

void BeginFtpWait(netbuf *control, FtpWait wait, const char *server, const char *step) {
    FtpSteps &s = State();
    // The snapshot is taken before the lock, so the lock covers only the assignments.
    const SocketSnapshot before = OpenSockets();
    {
        auto lock = MonitorLock();
        s.control = control;
        s.server = server;
        s.step = step;
        s.before = before;
    }
    ArmStep(Limit(wait), wait != FtpWait::Quit, Cut);
}

void ContinueFtpWait(FtpWait wait) {
    AwaitAnswer(Limit(wait));
}

void AwaitFtpData(ProgressProbe probe) {
    AwaitProgress(std::move(probe), ScaledLimit(kFtpNoProgressSeconds), StepOutcome::NoProgress,
                  ScaledLimit(kFtpNoProgressSeconds), kFtpSpeedFloorBytesPerSecond);
}

// Like AwaitFtpData, but the wait is the reply limit and running out counts as NoAnswer.
void AwaitFtpFinalReply(ProgressProbe probe) {
    AwaitProgress(std::move(probe), ScaledLimit(kFtpReplySeconds), StepOutcome::NoAnswer,
                  ScaledLimit(kFtpNoProgressSeconds), kFtpSpeedFloorBytesPerSecond);
}

// Any outcome but InTime counts as cut.
bool EndFtpWait() {
    return SettleStep() != StepOutcome::InTime;
}

std::string FtpCutCause(netbuf *control) {
    const FtpSteps &s = State();
    auto lock = MonitorLock();
    for (const auto &entry : s.cuts) {
        if (entry.first == control) {
            return entry.second;
        }
    }
    return std::string();
}

// The lowest socket opened since the step began is taken as control's; nothing is recorded when
// none was opened.
void RememberFtpControl(netbuf *control) {
    FtpSteps &s = State();
    const SocketSnapshot opened = OpenSockets();
    auto lock = MonitorLock();
    const SocketSnapshot added = opened & ~s.before;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (added.test(static_cast<size_t>(fd))) {
            s.sockets.emplace_back(control, fd);
            return;
        }
    }
}

int FtpControlSocket(netbuf *control) {
    auto lock = MonitorLock();
    return ControlSocket(State(), control);
}

// Takes no lock of its own, since its caller holds the monitor's. The cause is recorded even when
// the socket is unknown, and then nothing is shut down.
void CutFtpControl(netbuf *control, const std::string &cause) {
    FtpSteps &s = State();
    s.cuts.emplace_back(control, cause);
    const int fd = ControlSocket(s, control);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

// Both lists are filtered with erase and remove_if, which drops every entry for control.
void ForgetFtpControl(netbuf *control) {
    FtpSteps &s = State();
    auto lock = MonitorLock();
    s.sockets.erase(std::remove_if(s.sockets.begin(), s.sockets.end(),
                                   [control](const auto &entry) { return entry.first == control; }),
                    s.sockets.end());
    s.cuts.erase(std::remove_if(s.cuts.begin(), s.cuts.end(),
                                [control](const auto &entry) { return entry.first == control; }),
                 s.cuts.end());
}

}  // namespace meterupgrade

#include "ftp/ftp_connection.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "console/visible_text.h"
#include "ftp/sockets.h"
#include "run/cause.h"
#include "run/interruption.h"
#include "run/time_limits.h"

namespace meterupgrade {

namespace {

// Replies that came unasked, one after another, before a command's own: more
// than this and the server is taken to be out of step for good.
constexpr int kMostUnaskedReplies = 100;

// The step under way, for its cut: the connection and the step's name.
// Guarded by the monitor's lock.
FtpConnection *stepConnection = nullptr;
std::string stepName;

std::chrono::milliseconds Limit(FtpWait wait) {
    switch (wait) {
        case FtpWait::Connect: return ScaledLimit(kFtpConnectSeconds);
        case FtpWait::Reply: break;
        case FtpWait::Quit: return ScaledLimit(kFtpQuitSeconds);
    }
    return ScaledLimit(kFtpReplySeconds);
}

std::string CutText(const FtpConnection &c, const std::string &step, StepOutcome outcome, double seconds) {
    char text[512];
    switch (outcome) {
        case StepOutcome::Interrupted:
            snprintf(text, sizeof text, "%s: interrupted by %s", step.c_str(), InterruptionName());
            break;
        case StepOutcome::NoProgress:
            snprintf(text, sizeof text, "%s: no data moved for %g s", step.c_str(), seconds);
            break;
        case StepOutcome::Stalled:
            snprintf(text, sizeof text, "%s: the transfer moved under %g bytes/s for %g s", step.c_str(),
                     kFtpSpeedFloorBytesPerSecond, seconds);
            break;
        case StepOutcome::NoAnswer:
        case StepOutcome::InTime:
            snprintf(text, sizeof text, "%s: %s did not answer within %g s", step.c_str(), c.server.c_str(),
                     seconds);
            break;
    }
    return text;
}

// True when a whole reply waits, unread, on the socket: looked at without
// taking it.
bool ReplyWaiting(int fd) {
    if (fd < 0) {
        return false;
    }
    std::string bytes(kLongestReplyLine, '\0');
    const ssize_t seen = recv(fd, &bytes[0], bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (seen <= 0) {
        return false;
    }
    bytes.resize(static_cast<size_t>(seen));
    FtpReply reply;
    std::string problem;
    return TakeReply(&bytes, &reply, &problem) == ReplyParse::Whole;
}

// The step's cut, on the monitor thread with its lock held: leaves a step
// whose reply has come, else records the cause and shuts the connection's
// sockets down, so that the blocked call returns.
bool CutStep(StepOutcome outcome, double seconds) {
    FtpConnection *c = stepConnection;
    if (c == nullptr) {
        return true;
    }
    if (ReplyWaiting(c->socket)) {
        return false;
    }
    if (c->cut.empty()) {
        c->cut = CutText(*c, stepName, outcome, seconds);
    }
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_RDWR);
    }
    if (c->opensSocket) {
        for (const int fd : SocketsOpenedSince(c->socketsBefore)) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    return true;
}

bool SendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

enum class Read {
    Some,   // bytes were added
    None,   // nothing has come (without waiting)
    Ended,  // the connection ended or failed
};

// Appends what the socket holds to the reader's bytes, waiting for some when
// `wait` (the step's cut bounds the wait).
Read ReadMore(FtpConnection *c, bool wait) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(c->socket, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
        if (count > 0) {
            auto lock = MonitorLock();
            c->unread.append(buffer, static_cast<size_t>(count));
            return Read::Some;
        }
        if (count < 0 && errno == EINTR) {
            // A signal that does not interrupt the run breaks nothing; one
            // that does has the step cut by the monitor.
            continue;
        }
        return count < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::None : Read::Ended;
    }
}

void SayUnasked(const FtpConnection *c, const FtpReply &reply) {
    PrintCause("%s: a reply that no command asked for: %s", c->server.c_str(), ReplyText(reply).c_str());
}

// The positive codes a command's own reply has (0: any completion reply,
// 2xx, as servers differ there); any other positive reply is one that came
// unasked. Refusals (4xx, 5xx) are the command's own.
bool FitsCommand(const std::string &command, int code) {
    if (code / 100 >= 4) {
        return true;
    }
    const std::string verb = command.substr(0, command.find(' '));
    static const struct {
        const char *verb;
        int code;
    } kOwnReplies[] = {
        {"TYPE", 200}, {"SIZE", 213}, {"MLST", 250}, {"FEAT", 211},  {"OPTS", 200},
        {"NOOP", 200}, {"PWD", 257},  {"HASH", 0},   {"XSHA256", 0},
    };
    for (const auto &own : kOwnReplies) {
        if (verb == own.verb) {
            return own.code == 0 ? code / 100 == 2 : code == own.code;
        }
    }
    return true;
}

// Reads the reply to `command` within the step: preliminary replies and
// replies that cannot be its own are passed over. Returns the code, 0 when
// no whole reply came, with `problem` saying how the bytes broke the
// protocol when they did.
int ReadReply(FtpConnection *c, const std::string &command, FtpReply *reply, std::string *problem) {
    int unasked = 0;
    for (;;) {
        FtpReply taken;
        ReplyParse parse;
        {
            auto lock = MonitorLock();
            parse = TakeReply(&c->unread, &taken, problem);
        }
        if (parse == ReplyParse::Broken) {
            return 0;
        }
        if (parse == ReplyParse::Incomplete) {
            if (ReadMore(c, true) != Read::Some) {
                return 0;
            }
            continue;
        }
        if (taken.code / 100 == 1) {
            continue;
        }
        if (!FitsCommand(command, taken.code)) {
            SayUnasked(c, taken);
            if (++unasked > kMostUnaskedReplies) {
                *problem = "the server keeps sending replies that no command asked for";
                return 0;
            }
            continue;
        }
        *reply = std::move(taken);
        return reply->code;
    }
}

void RecordCommandFailure(FtpConnection *c, const std::string &command, const std::string &problem) {
    if (const std::string cut = FtpCutCause(c); !cut.empty()) {
        RecordCause("%s", cut.c_str());
    } else if (!problem.empty()) {
        RecordCause("%s: %s", VisibleText(command).c_str(), VisibleText(problem).c_str());
    } else {
        RecordCause("%s: the %s closed the connection", VisibleText(command).c_str(), c->server.c_str());
    }
}

}  // namespace

FtpConnection *NewFtpConnection(const char *server) {
    FtpConnection *c = new FtpConnection;
    c->server = server;
    return c;
}

bool ConnectFtp(FtpConnection *c, const char *host, std::string *cause) {
    errno = 0;
    BeginFtpStep(c, FtpWait::Connect, VisibleText(host), true);
    const int connected = FtpConnect(host, &c->handle);
    const int error = errno;
    EndFtpStep();
    if (connected == 0) {
        if (const std::string cut = FtpCutCause(c); !cut.empty()) {
            *cause = cut;
        } else if (error != 0) {
            *cause = VisibleText(host) + ": " + strerror(error);
        } else {
            *cause = VisibleText(host) + ": the " + c->server + " closed the connection without a greeting";
        }
        return false;
    }
    const int socket = NewSocket(c->socketsBefore);
    auto lock = MonitorLock();
    c->socket = socket;
    return true;
}

bool LoginFtp(FtpConnection *c, const char *user, const char *password) {
    // When no reply to USER arrives, FtpLogin takes the server's last reply
    // for it and counts a positive one as a login without password; that
    // would be the greeting of a server that then closed the connection.
    // Forgetting the greeting (in BeginFtpStep) makes such a login fail.
    const std::string step = "login as " + VisibleText(user);
    BeginFtpStep(c, FtpWait::Reply, step);
    const int loggedIn = FtpLogin(user, password, c->handle);
    EndFtpStep();
    if (loggedIn == 0) {
        RecordFtpFailure(c, step);
        return false;
    }
    return true;
}

void CloseFtpConnection(FtpConnection *c) {
    if (c == nullptr) {
        return;
    }
    if (c->handle != nullptr) {
        // FtpQuit, not FtpClose: ftplib's FtpClose does not free a control
        // connection's buffer. On a connection already cut off or closed by
        // the server, QUIT fails at once.
        BeginFtpStep(c, FtpWait::Quit, "QUIT");
        FtpQuit(c->handle);
        EndFtpStep();
    }
    delete c;
}

void BeginFtpStep(FtpConnection *c, FtpWait wait, const std::string &step, bool opensSocket) {
    if (c->handle != nullptr) {
        FtpLastResponse(c->handle)[0] = '\0';
        TakeUnaskedReplies(c);
    }
    std::vector<int> before = opensSocket ? OpenSocketList() : std::vector<int>();
    {
        auto lock = MonitorLock();
        stepConnection = c;
        stepName = step;
        c->socketsBefore = std::move(before);
        c->opensSocket = opensSocket;
    }
    // QUIT at the end of an interrupted run is still sent, within its limit.
    ArmStep(Limit(wait),
            wait != FtpWait::Quit ? InterruptedPredicate([] { return InterruptingSignal() != 0; }) : nullptr,
            CutStep);
}

void ContinueFtpWait(FtpWait wait) {
    AwaitAnswer(Limit(wait));
}

void AwaitFtpData(ProgressProbe probe) {
    AwaitProgress(std::move(probe), ScaledLimit(kFtpNoProgressSeconds), StepOutcome::NoProgress,
                  ScaledLimit(kFtpNoProgressSeconds), kFtpSpeedFloorBytesPerSecond);
}

void AwaitFtpFinalReply(ProgressProbe probe) {
    AwaitProgress(std::move(probe), ScaledLimit(kFtpReplySeconds), StepOutcome::NoAnswer,
                  ScaledLimit(kFtpNoProgressSeconds), kFtpSpeedFloorBytesPerSecond);
}

bool EndFtpStep() {
    const bool cut = SettleStep() != StepOutcome::InTime;
    auto lock = MonitorLock();
    stepConnection = nullptr;
    return cut;
}

std::string FtpCutCause(const FtpConnection *c) {
    auto lock = MonitorLock();
    return c->cut;
}

void RecordFtpFailure(FtpConnection *c, const std::string &step) {
    if (const std::string cut = FtpCutCause(c); !cut.empty()) {
        RecordCause("%s", cut.c_str());
        return;
    }
    std::string reply = c->handle != nullptr ? FtpLastResponse(c->handle) : "";
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
        reply.pop_back();
    }
    if (!reply.empty()) {
        RecordCause("%s: %s", step.c_str(), VisibleText(reply).c_str());
    } else {
        RecordCause("%s: the %s closed the connection", step.c_str(), c->server.c_str());
    }
}

int FtpCommand(FtpConnection *c, const std::string &command, FtpReply *reply, bool recordFailure) {
    *reply = FtpReply();
    std::string problem;
    if (c->socket < 0 || command.find_first_of("\r\n") != std::string::npos) {
        if (recordFailure) {
            RecordCommandFailure(c, command, "the command cannot be sent");
        }
        return 0;
    }
    BeginFtpStep(c, FtpWait::Reply, VisibleText(command));
    int code = 0;
    if (SendAll(c->socket, command + "\r\n")) {
        code = ReadReply(c, command, reply, &problem);
    }
    // A reply the monitor cut short is no reply.
    if (EndFtpStep()) {
        code = 0;
    }
    if (code == 0) {
        *reply = FtpReply();
        if (recordFailure) {
            RecordCommandFailure(c, command, problem);
        }
    }
    return code;
}

bool UseImageMode(FtpConnection *c) {
    if (c->imageMode) {
        return true;
    }
    FtpReply reply;
    if (FtpCommand(c, "TYPE I", &reply) == 0) {
        return false;
    }
    c->imageMode = reply.code / 100 == 2;
    return true;
}

const FtpReply *FtpFeatures(FtpConnection *c) {
    if (!c->featAsked) {
        if (FtpCommand(c, "FEAT", &c->features) == 0) {
            return nullptr;
        }
        if (c->features.code / 100 != 2) {
            c->features = FtpReply();
        }
        c->featAsked = true;
    }
    return &c->features;
}

void TakeUnaskedReplies(FtpConnection *c) {
    if (c->socket < 0) {
        return;
    }
    while (ReadMore(c, false) == Read::Some) {
    }
    for (;;) {
        FtpReply reply;
        std::string problem;
        ReplyParse parse;
        {
            auto lock = MonitorLock();
            parse = TakeReply(&c->unread, &reply, &problem);
            if (parse == ReplyParse::Broken) {
                // Not a reply at all: nothing any command could take.
                c->unread.clear();
            }
        }
        if (parse == ReplyParse::Broken) {
            PrintCause("%s: %s", c->server.c_str(), VisibleText(problem).c_str());
        }
        if (parse != ReplyParse::Whole) {
            return;
        }
        SayUnasked(c, reply);
    }
}

bool AwaitFinalReplyAndSettle(FtpConnection *c) {
    pollfd entry = {c->socket, POLLIN, 0};
    while (!ReplyWaiting(c->socket)) {
        // The step's cut shuts the socket down, which ends the wait; a
        // connection the server closed ends it too.
        if (poll(&entry, 1, -1) < 0 && errno != EINTR) {
            break;
        }
        if ((entry.revents & (POLLHUP | POLLERR)) != 0 || FtpCutCause(c).size() != 0) {
            break;
        }
        char byte;
        if (recv(c->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            break;
        }
        if (!ReplyWaiting(c->socket)) {
            // Part of the reply has come: wait for the rest without spinning.
            poll(nullptr, 0, 10);
        }
    }
    return !EndFtpStep();
}

bool SendFtpLineNow(FtpConnection *c, const char *command) {
    const std::string line = std::string(command) + "\r\n";
    return c->socket >= 0 && send(c->socket, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(line.size());
}

ReplyPoll PollFtpReply(FtpConnection *c, FtpReply *reply) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(c->socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            c->unread.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return ReplyPoll::Ended;
        }
        break;
    }
    for (;;) {
        std::string problem;
        switch (TakeReply(&c->unread, reply, &problem)) {
            case ReplyParse::Whole:
                if (reply->code / 100 == 1) {
                    continue;
                }
                return ReplyPoll::Whole;
            case ReplyParse::Incomplete: return ReplyPoll::Pending;
            case ReplyParse::Broken: return ReplyPoll::Ended;
        }
    }
}

void CutFtpConnection(FtpConnection *c, const std::string &cause) {
    if (c->cut.empty()) {
        c->cut = cause;
    }
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_RDWR);
    }
}

std::string ReplyText(const FtpReply &reply) {
    return reply.lines.empty() ? std::string() : VisibleText(reply.lines.back());
}

}  // namespace meterupgrade

/*
 * Bounds ftplib calls with one background thread shared by every connection. BeginFtpWait arms a
 * step under the mutex and starts the thread on first use. Watch wakes each tick and, once the
 * deadline passes or a signal is recorded, Cut shuts down the step's sockets and records why.
 * EndFtpWait disarms and reports whether a cut happened. RememberFtpControl and ForgetFtpControl
 * keep the socket and cause tables that Cut and FtpCutCause read, and StopFtpWatchdog joins the
 * thread.
 */
#include "transfer/ftp_watchdog.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run/interruption.h"
#include "run/time_limits.h"
#include "transfer/socket_options.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// How often the thread looks at the clock and for a recorded signal: the
// run notices an interruption within this.
constexpr std::chrono::milliseconds kTick(100);

// Every field is read and written only with mutex held, by the calling thread and by Watch alike.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable wake;
    // Created by the first BeginFtpWait and cleared by StopFtpWatchdog, so a BeginFtpWait after a
    // stop starts a new thread.
    std::thread *thread = nullptr;
    bool stopping = false;

    // The step under way.
    bool armed = false;
    // Set by Cut and cleared only by BeginFtpWait, so a step is cut at most once while Watch keeps
    // ticking; ContinueFtpWait leaves it as it is.
    bool cut = false;
    netbuf *control = nullptr;
    FtpWait wait = FtpWait::Reply;
    // Moved forward by ContinueFtpWait, so a Data wait with an unscaled limit of 120 s ends 120 s
    // after the last chunk, not after the first.
    Clock::time_point deadline;
    std::string server;
    std::string step;
    // Sockets open when the step began; any socket open at a cut but missing here counts as the
    // step's.
    SocketSnapshot before;

    // Each control connection's socket, and why a connection was cut off.
    std::vector<std::pair<netbuf *, int>> sockets;
    // Kept until ForgetFtpControl; a connection cut in several steps has several entries, and
    // FtpCutCause returns the earliest.
    std::vector<std::pair<netbuf *, std::string>> cuts;
};

// Allocated once and never freed: the thread may still wait on it while the
// process ends.
Watchdog &State() {
    static Watchdog *watchdog = new Watchdog;
    return *watchdog;
}

// -1 when no socket was remembered for control, as during a connect before RememberFtpControl; Cut
// then shuts only the new sockets.
int ControlSocket(Watchdog &w, netbuf *control) {
    for (const auto &entry : w.sockets) {
        if (entry.first == control) {
            return entry.second;
        }
    }
    return -1;
}

std::string CutText(const Watchdog &w, int signal) {
    char text[512];
    const double seconds = static_cast<double>(ScaledLimit(FtpWaitSeconds(w.wait)).count()) / 1000.0;
    // A recorded signal wins over an expired deadline in the text when both hold.
    if (signal != 0) {
        snprintf(text, sizeof text, "%s: interrupted by %s", w.step.c_str(), InterruptionName());
    } else if (w.wait == FtpWait::Data) {
        snprintf(text, sizeof text, "%s: no data moved for %g s", w.step.c_str(), seconds);
    } else {
        snprintf(text, sizeof text, "%s: %s did not answer within %g s", w.step.c_str(), w.server.c_str(),
                 seconds);
    }
    return text;
}

// Shuts down the step's control socket and every socket opened since the
// step began; ftplib's blocked call on any of them then returns.
void Cut(Watchdog &w, int signal) {
    w.cut = true;
    w.cuts.emplace_back(w.control, CutText(w, signal));
    // A data connection opened during a STOR is in the current set but not in before, so it is
    // shut together with the control socket.
    SocketSnapshot targets = OpenSockets() & ~w.before;
    const int control = ControlSocket(w, w.control);
    if (control >= 0) {
        targets.set(static_cast<size_t>(control));
    }
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (targets.test(static_cast<size_t>(fd))) {
            // shutdown, not close: the descriptors stay ftplib's, and only its blocked read or
            // write is made to return with a failure.
            shutdown(fd, SHUT_RDWR);
        }
    }
}

void Watch() {
    Watchdog &w = State();
    std::unique_lock<std::mutex> lock(w.mutex);
    while (!w.stopping) {
        // wait_for releases the mutex while sleeping, so the Begin, Continue and End calls can
        // run; notify_all from StopFtpWatchdog ends the sleep early.
        w.wake.wait_for(lock, kTick);
        if (!w.armed || w.cut) {
            continue;
        }
        // A Quit wait ignores signals, so the closing QUIT still gets its time after an
        // interruption; only its 5 s deadline cuts it.
        const int signal = w.wait == FtpWait::Quit ? 0 : InterruptingSignal();
        if (signal != 0 || Clock::now() >= w.deadline) {
            Cut(w, signal);
        }
    }
}

}  // namespace

double FtpWaitSeconds(FtpWait wait) {
    switch (wait) {
        case FtpWait::Connect:
            return 30;
        case FtpWait::Reply:
            return 60;
        case FtpWait::Data:
            return 120;
        case FtpWait::Quit:
            return 5;
    }
    // Reached only for a value outside the enumerators.
    return 60;
}

void BeginFtpWait(netbuf *control, FtpWait wait, const char *server, const char *step) {
    Watchdog &w = State();
    // Taken before locking; sockets the coming ftplib call opens after this belong to the step.
    const SocketSnapshot before = OpenSockets();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.thread == nullptr) {
        w.stopping = false;
        w.thread = new std::thread(Watch);
    }
    w.armed = true;
    w.cut = false;
    w.control = control;
    w.wait = wait;
    w.deadline = Clock::now() + ScaledLimit(FtpWaitSeconds(wait));
    w.server = server;
    w.step = step;
    w.before = before;
}

void ContinueFtpWait(FtpWait wait) {
    Watchdog &w = State();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.wait = wait;
    // Leaves armed, cut, control and before as BeginFtpWait set them.
    w.deadline = Clock::now() + ScaledLimit(FtpWaitSeconds(wait));
}

// The thread keeps running and idles until the next BeginFtpWait.
bool EndFtpWait() {
    Watchdog &w = State();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.armed = false;
    return w.cut;
}

const char *FtpCutCause(netbuf *control) {
    Watchdog &w = State();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (const auto &entry : w.cuts) {
        if (entry.first == control) {
            return entry.second.c_str();
        }
    }
    return nullptr;
}

void RememberFtpControl(netbuf *control) {
    Watchdog &w = State();
    const SocketSnapshot opened = OpenSockets();
    std::lock_guard<std::mutex> lock(w.mutex);
    const SocketSnapshot added = opened & ~w.before;
    // Takes the lowest-numbered socket opened since BeginFtpWait and records only that one; with
    // none new, nothing is recorded.
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (added.test(static_cast<size_t>(fd))) {
            w.sockets.emplace_back(control, fd);
            return;
        }
    }
}

void ForgetFtpControl(netbuf *control) {
    Watchdog &w = State();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.sockets.erase(std::remove_if(w.sockets.begin(), w.sockets.end(),
                                   [control](const auto &entry) { return entry.first == control; }),
                    w.sockets.end());
    w.cuts.erase(std::remove_if(w.cuts.begin(), w.cuts.end(),
                                [control](const auto &entry) { return entry.first == control; }),
                 w.cuts.end());
}

void StopFtpWatchdog() {
    Watchdog &w = State();
    std::thread *thread;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        thread = w.thread;
        w.thread = nullptr;
        w.stopping = true;
    }
    // Joined outside the lock: Watch needs the mutex to see stopping and leave its loop.
    if (thread != nullptr) {
        w.wake.notify_all();
        thread->join();
        delete thread;
    }
}

}  // namespace meterupgrade

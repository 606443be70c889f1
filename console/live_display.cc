#include "console/live_display.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "run/cause.h"
#include "run/monitor.h"

namespace meterupgrade {

namespace {

// The display's state, guarded by its own lock (the elapsed status and the
// notices are shown from the monitor's output thread): the current progress
// line's text, whether it is open (begun, not yet ended), the status that
// follows it, and the error lines held back until the line is complete.
std::mutex displayMutex;
std::string lineText;
bool lineOpen = false;
bool statusShown = false;
std::string statusText;
std::vector<std::string> heldLines;
// True while the elapsed status of the open line may be drawn.
bool elapsedShown = false;

// The monitor's job of StartElapsedStatus.
MonitorJob elapsedStatus;

// The terminal's width in columns (0 when it is not known), read again on
// the next redraw after SIGWINCH has said that it changed.
static_assert(std::atomic<bool>::is_always_lock_free, "the resize flag must be lock-free");
std::atomic<bool> sizeChanged{true};
int columns = 0;

void NoteResize(int) {
    sizeChanged = true;
}

int TerminalColumns() {
    if (sizeChanged.exchange(false)) {
        winsize size;
        columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return columns;
}

// A job sent to the background keeps running; its progress must not be
// drawn over what the foreground job shows.
bool InForeground() {
    return tcgetpgrp(STDOUT_FILENO) == getpgrp();
}

// True when standard error goes to the same file, pipe or terminal as
// standard output (2>&1 into a log): a line written there while a progress
// line is open would split it.
bool SharesStandardOutput() {
    static const bool shared = [] {
        struct stat out, err;
        return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
               out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    }();
    return shared;
}

void WriteErrorLine(const std::string &line) {
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Columns that `text` takes: one for each character.
int Columns(const std::string &text) {
    int count = 0;
    for (char c : text) {
        count += IsContinuationByte(c) ? 0 : 1;
    }
    return count;
}

// Bytes of the longest start of `text` that takes at most `room` columns.
size_t FittingLength(const char *text, int room) {
    size_t length = 0;
    int used = 0;
    for (; text[length] != '\0'; ++length) {
        if (!IsContinuationByte(text[length]) && ++used > room) {
            break;
        }
    }
    return length;
}

// Rewrites the line from its start: the action's text, then as much of the
// status as fits, and clears whatever an earlier, longer status left behind.
// The line stays short of the terminal's last column: a character there
// would wrap, and the carriage return of the next redraw would go back only
// to the wrapped row, leaving a row of junk behind each second. Returns
// false, drawing nothing, when not even the text leaves room.
bool Redraw(const char *status) {
    const int room = TerminalColumns() - 1 - Columns(lineText);
    if (room <= 0) {
        return false;
    }
    printf("\r%s%.*s\033[K", lineText.c_str(), static_cast<int>(FittingLength(status, room)), status);
    fflush(stdout);
    return true;
}

}  // namespace

bool LiveDisplayEnabled() {
    static const bool enabled = [] {
        const char *term = getenv("TERM");
        if (isatty(STDOUT_FILENO) != 1 || term == nullptr || *term == '\0' || strcmp(term, "dumb") == 0) {
            return false;
        }
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = NoteResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
        // The main thread never takes it: a resize would break its waits in
        // ftplib (select). The run's monitor thread takes it instead.
        sigset_t resize;
        sigemptyset(&resize);
        sigaddset(&resize, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &resize, nullptr);
        return true;
    }();
    return enabled;
}

void BeginProgressLine(const char *text) {
    std::lock_guard<std::mutex> lock(displayMutex);
    lineText = text;
    lineOpen = true;
    statusShown = false;
    printf("%s", text);
    fflush(stdout);
}

void ShowProgressStatus(const char *status) {
    if (!LiveDisplayEnabled() || !InForeground()) {
        return;
    }
    std::lock_guard<std::mutex> lock(displayMutex);
    if (Redraw(status)) {
        statusShown = true;
        statusText = status;
    }
}

void PrintErrorLine(const char *line) {
    std::unique_lock<std::mutex> lock(displayMutex);
    if (lineOpen && !LiveDisplayEnabled() && SharesStandardOutput()) {
        // The line waits for the progress line's result, so that a log
        // reads each progress line whole.
        heldLines.push_back(line);
        return;
    }
    // With the live display on, the open line's row is erased first and
    // drawn again below the error line, so that on a terminal that shows
    // both streams the error stands on a row of its own and the progress
    // line stays whole. A line too wide to erase is ended instead.
    const bool erase = lineOpen && LiveDisplayEnabled() && InForeground();
    const bool fits = erase && Columns(lineText) < TerminalColumns();
    if (fits) {
        printf("\r\033[K");
    } else if (erase) {
        printf("\n");
        lineOpen = false;
        statusShown = false;
    }
    fflush(stdout);
    if (!fits && !SharesStandardOutput()) {
        // Nothing to redraw, and standard output goes elsewhere: a standard
        // error that blocks holds up no one else's output.
        lock.unlock();
        WriteErrorLine(line);
        return;
    }
    // On a file or terminal that both streams share, the line is written
    // whole between two of standard output's.
    WriteErrorLine(line);
    if (fits) {
        if (!statusShown || !Redraw(statusText.c_str())) {
            printf("%s", lineText.c_str());
        }
        fflush(stdout);
    }
}

void StartElapsedStatus(const char *reminder) {
    if (!LiveDisplayEnabled()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        elapsedShown = true;
    }
    elapsedStatus.Start(
        std::chrono::seconds(1), [start, reminder = std::string(reminder)]() -> MonitorOutput {
            const long seconds = static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                    .count());
            char status[160];
            snprintf(status, sizeof status, "[%ld:%02ld] %s", seconds / 60, seconds % 60, reminder.c_str());
            return [text = std::string(status)] {
                std::lock_guard<std::mutex> lock(displayMutex);
                if (elapsedShown && InForeground() && Redraw(text.c_str())) {
                    statusShown = true;
                    statusText = text;
                }
            };
        });
}

void EndProgressLine(const char *result) {
    elapsedStatus.Stop();
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        // A status still on its way to the screen is not drawn.
        elapsedShown = false;
        lineOpen = false;
        if (statusShown && !Redraw("")) {
            // The terminal has shrunk below the text since: clear the status
            // all the same, though the text now wraps.
            printf("\r%s\033[K", lineText.c_str());
        }
        statusShown = false;
        printf("%s", result);
        held.swap(heldLines);
    }
    if (!held.empty()) {
        fflush(stdout);
        for (const std::string &line : held) {
            WriteErrorLine(line);
        }
    }
}

void UseLiveDisplayForErrors() {
    SetErrorLinePrinter(PrintErrorLine);
}

}  // namespace meterupgrade

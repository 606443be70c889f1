#include "console/live_display.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "run/periodic_task.h"

namespace meterupgrade {

namespace {

// The current progress line's text, and whether a status follows it.
std::string lineText;
bool statusShown = false;

// The display thread of StartElapsedStatus.
PeriodicTask elapsedStatus;

// The terminal's width in columns (0 when it is not known), read again on
// the next redraw after SIGWINCH has said that it changed.
volatile sig_atomic_t sizeChanged = 1;
int columns = 0;

void NoteResize(int) {
    sizeChanged = 1;
}

int TerminalColumns() {
    if (sizeChanged != 0) {
        sizeChanged = 0;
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
        return true;
    }();
    return enabled;
}

void BeginProgressLine(const char *text) {
    lineText = text;
    statusShown = false;
    printf("%s", text);
    fflush(stdout);
}

void ShowProgressStatus(const char *status) {
    if (!LiveDisplayEnabled() || !InForeground()) {
        return;
    }
    if (Redraw(status)) {
        statusShown = true;
    }
}

void StartElapsedStatus(const char *reminder) {
    if (!LiveDisplayEnabled()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    elapsedStatus.Start(std::chrono::seconds(1), [start, reminder = std::string(reminder)] {
        const long seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        char status[160];
        snprintf(status, sizeof status, "[%ld:%02ld] %s", seconds / 60, seconds % 60, reminder.c_str());
        ShowProgressStatus(status);
    });
}

void EndProgressLine(const char *result) {
    elapsedStatus.Stop();
    if (statusShown && !Redraw("")) {
        // The terminal has shrunk below the text since: clear the status all
        // the same, though the text now wraps.
        printf("\r%s\033[K", lineText.c_str());
    }
    statusShown = false;
    printf("%s", result);
}

}  // namespace meterupgrade

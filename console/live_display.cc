#include "console/live_display.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace meterupgrade {

namespace {

// The current progress line's text, and whether a status follows it.
std::string lineText;
bool statusShown = false;

// The display thread of StartElapsedStatus and how it is told to stop.
std::thread elapsedThread;
std::mutex elapsedMutex;
std::condition_variable elapsedStop;
bool elapsedStopping = false;

// Rewrites the line from its start: the action's text, then the status, and
// clears whatever an earlier, longer status left behind.
void Redraw(const char *status) {
    printf("\r%s%s\033[K", lineText.c_str(), status);
    fflush(stdout);
}

void ShowElapsed(std::string reminder) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(elapsedMutex);
    do {
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count());
        char status[160];
        snprintf(status, sizeof status, "[%ld:%02ld elapsed] %s", seconds / 60, seconds % 60, reminder.c_str());
        ShowProgressStatus(status);
    } while (!elapsedStop.wait_for(lock, std::chrono::seconds(1), [] { return elapsedStopping; }));
}

void StopElapsedStatus() {
    if (!elapsedThread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(elapsedMutex);
        elapsedStopping = true;
    }
    elapsedStop.notify_one();
    elapsedThread.join();
    elapsedStopping = false;
}

}  // namespace

bool LiveDisplayEnabled() {
    static const bool enabled = isatty(STDOUT_FILENO) == 1;
    return enabled;
}

void BeginProgressLine(const char *text) {
    lineText = text;
    statusShown = false;
    printf("%s", text);
    fflush(stdout);
}

void ShowProgressStatus(const char *status) {
    if (!LiveDisplayEnabled()) {
        return;
    }
    Redraw(status);
    statusShown = true;
}

void StartElapsedStatus(const char *reminder) {
    if (!LiveDisplayEnabled() || elapsedThread.joinable()) {
        return;
    }
    elapsedThread = std::thread(ShowElapsed, std::string(reminder));
}

void EndProgressLine(const char *result) {
    StopElapsedStatus();
    if (statusShown) {
        Redraw("");
        statusShown = false;
    }
    printf("%s", result);
}

}  // namespace meterupgrade

#include "run/shutdown.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/monitor.h"

namespace meterupgrade {

namespace {

// The clean-ups, in the order they run.
std::vector<void (*)()> cleanups;

}  // namespace

void (*exitRunHook)(int status) = nullptr;

void AddCleanup(void (*cleanup)()) {
    cleanups.push_back(cleanup);
}

void Shutdown() {
    for (void (*cleanup)() : cleanups) {
        // What has been printed reaches the log before each step that could
        // still take a moment; a terminal that has gone away (SIGHUP) makes
        // the writes fail, which changes nothing here.
        fflush(stdout);
        cleanup();
    }
    fflush(stdout);
}

void ExitRun(int status) {
    PrintRecordedCause();
    Shutdown();
    // Nothing is left to watch: no thread outlives the run.
    StopMonitor();
    if (exitRunHook != nullptr) {
        exitRunHook(status);
    }
    // An interrupted run ends by its signal, so that a shell or a fleet
    // script sees how it ended; the meter has been released above.
    ReraiseInterruption();
    exit(status);
}

void ExitRunIfInterrupted() {
    if (InterruptingSignal() != 0) {
        RecordCause("interrupted by %s", InterruptionName());
        ExitRun(ExitFailed);
    }
}

}  // namespace meterupgrade

// Helpers for unit tests of the stages: a fresh run's settings, and the end
// of a run caught instead of ending the test process.
#ifndef METER_UPGRADE_TESTS_UNIT_RUN_CAPTURE_H
#define METER_UPGRADE_TESTS_UNIT_RUN_CAPTURE_H

#include "cli/getopt.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

// Returned by RunStage when the stage returned instead of ending the run.
constexpr int kStageReturned = -1;

struct RunEnded {
    int status;
};

inline void ThrowRunEnded(int status) {
    throw RunEnded{status};
}

// Gives the next stage a freshly started process's settings and scanner.
inline void ResetRun() {
    settings = UpgradeSettings{};
    RestartOptionScan();
}

// Runs a stage; returns the exit status it ended the run with, or
// kStageReturned when it returned.
template <typename Stage>
int RunStage(Stage stage) {
    exitRunHook = ThrowRunEnded;
    try {
        stage();
    } catch (const RunEnded &ended) {
        return ended.status;
    }
    return kStageReturned;
}

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TESTS_UNIT_RUN_CAPTURE_H

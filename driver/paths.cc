#include "driver/paths.h"

#include <stdio.h>

#include "console/console_input.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// Prints the prompt for one image, reads the typed word into its buffer and
// points the path at it. A word too long for the buffer ends the run.
void AskForPath(const char *image, const char **path, char *buffer) {
    if (settings.localFiles == 1) {
        printf("Please enter the %s file path:\n", image);
    } else {
        printf("Please enter the %s file path on the FTP server:\n", image);
    }
    fflush(stdout);
    if (ReadWord(buffer, kPathBufferSize) == WordResult::TooLong) {
        printf("The file path is too long (at most %zu characters).\n", kPathBufferSize - 1);
        ExitRun(ExitUsage);
    }
    *path = buffer;
}

}  // namespace

void AskForMissingPaths() {
    if (settings.upgradeInguard == 1 && settings.inguardPath == nullptr) {
        AskForPath("Inguard", &settings.inguardPath, settings.inguardPathBuffer);
        // A signal at this prompt ends the run here, before the next.
        ExitRunIfInterrupted();
    }
    if (settings.upgradeOutguard == 1 && settings.outguardPath == nullptr) {
        AskForPath("Outguard", &settings.outguardPath, settings.outguardPathBuffer);
    }
}

}  // namespace meterupgrade

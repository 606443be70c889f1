/*
 * Prints the operator's checklist and then asks for 'y' before the run goes on. With
 * settings.silent nonzero, the checklist is still printed but no question is asked. Any answer
 * other than y or Y, including end of input, ends the run through ExitRun with ExitDeclined.
 */
#include "driver/confirm.h"

#include <ctype.h>
#include <stdio.h>

#include "console/console_input.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

void ConfirmChecklist() {
    printf("\nPlease make sure that:\n");
    printf("  a) The Ethernet connection is setup properly.\n");
    printf("  b) The meter is powered up.\n");
    printf("  c) Ethernet is selected as the remote interface port on the meter.\n");
    if (settings.silent != 0) {
        return;
    }
    AskToProceed();
}

void AskToProceed() {
    printf("Press 'y' to proceed or any other key to exit.\n");
    // The question must be on the screen before the operator is waited for.
    fflush(stdout);
    int answer = ReadAnswer();
    if (answer == EOF || tolower(answer) != 'y') {
        ExitRun(ExitDeclined);
    }
}

}  // namespace meterupgrade

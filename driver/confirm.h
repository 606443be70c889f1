// The operator's confirmations: the checklist before anything is connected,
// and the question itself, asked again after the meter's version report.
#ifndef METER_UPGRADE_DRIVER_CONFIRM_H
#define METER_UPGRADE_DRIVER_CONFIRM_H

namespace meterupgrade {

// Prints the checklist of the meter's preconditions and, unless -s was
// given, asks whether to proceed.
void ConfirmChecklist();
// Reads silent.

// Asks whether to proceed; returns on 'y' or 'Y', otherwise ends the run
// with ExitDeclined. End of input is a refusal.
void AskToProceed();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_DRIVER_CONFIRM_H

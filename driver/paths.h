// Asking the operator for firmware paths that the command line did not give.
#ifndef METER_UPGRADE_DRIVER_PATHS_H
#define METER_UPGRADE_DRIVER_PATHS_H

namespace meterupgrade {

// Prompts for the Inguard and then the Outguard path when the mode needs one
// and no option gave it. Prompts appear even with -s.
void AskForMissingPaths();
// Reads upgradeInguard, upgradeOutguard, localFiles; sets inguardPath and
// outguardPath (into inguardPathBuffer, outguardPathBuffer) when missing.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_DRIVER_PATHS_H

#ifndef METER_UPGRADE_TRANSFER_IMAGE_CHECK_H
#define METER_UPGRADE_TRANSFER_IMAGE_CHECK_H

namespace meterupgrade {

// Checks, before the meter is contacted, that every image the mode will
// upload can be read, is a regular file and is not empty. Installation
// deletes the meter's current files before it uploads, so a bad path found
// only then would leave the meter without its program.
void CheckFirmwareImages();
// Reads upgradeInguard, upgradeOutguard, inguardPath, outguardPath.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_IMAGE_CHECK_H

#ifndef METER_UPGRADE_UPGRADE_STAGING_H
#define METER_UPGRADE_UPGRADE_STAGING_H

namespace meterupgrade {

// Local names of the downloaded images, in the current directory.
constexpr const char *kLocalInguardName = "u69_nios.flash";
constexpr const char *kLocalOutguardName = "zfp";

// Downloads the images the mode needs from the FTP file server into the
// current directory and points the image paths at the local copies.
void FetchFirmwareFiles();
// Reads upgradeInguard, upgradeOutguard, ftpServerConnection, inguardPath,
// outguardPath; sets inguardPath and outguardPath to the local copies in
// inguardPathBuffer and outguardPathBuffer.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_STAGING_H

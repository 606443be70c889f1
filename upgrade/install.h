#ifndef METER_UPGRADE_UPGRADE_INSTALL_H
#define METER_UPGRADE_UPGRADE_INSTALL_H

namespace meterupgrade {

// Where the images go in the meter's file system.
constexpr const char *kMeterInguardPath = "/usr/bin/u69_nios.flash";
constexpr const char *kMeterOutguardUploadPath = "/usr/bin/zfp.new";
constexpr const char *kMeterOutguardPath = "/usr/bin/zfp";

// Uploads and installs the Inguard (upload, then the meter programs itself
// from the file), then the Outguard (upload under a temporary name, renamed
// to the program file), and prints the closing advice.
// Its input is the images CheckFirmwareImages has checked and holds open
// (CheckedInguard(), CheckedOutguard(): what is sent is what was checked,
// not whatever the paths name by now), and of the settings upgradeInguard,
// upgradeOutguard, meterFtpConnection and remoteConnection; sets nothing.
void InstallFirmware();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_INSTALL_H

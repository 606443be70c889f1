/*
 * Runs the install stage over connections opened earlier. For each part the settings select,
 * Inguard first, it deletes the meter's copy and uploads the image over the meter's FTP
 * connection; for the Inguard it then has the meter program it through the remote connection. Each
 * step reports on a progress line, and any failure prints its text and ends the run with
 * ExitFailed.
 */
#include "transfer/install.h"

#include <ftplib.h>
#include <stdio.h>

#include "run/exit_status.h"
#include "console/live_display.h"
#include "run/shutdown.h"
#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "settings/settings.h"
#include "transfer/ftp_file.h"

namespace meterupgrade {

namespace {

// Programming the Inguard may take this long, in seconds.
constexpr int kInguardUpgradeTimeout = 600;

void PrintHeader(const char *title, const char *rule) {
    printf("%s\n%s\n%s\n", rule, title, rule);
}

void InstallInguard() {
    // The result is not checked, so a file already absent on the meter does not stop the install.
    FtpDelete(kMeterInguardPath, settings.meterFtpConnection);
    PrintHeader("Inguard firmware upgrade:", "-------------------------");
    BeginProgressLine("Uploading Inguard file to the meter... ");
    if (UploadFile(settings.inguardPath, kMeterInguardPath, settings.meterFtpConnection) != 1) {
        EndProgressLine("failed.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n");
    BeginProgressLine("Initiating Inguard firmware upgrade... ");
    StartElapsedStatus("The meter is programming its Inguard: do not switch it off.");
    // Raised so that the reply wait for RemIgUpgrade covers the whole programming time.
    SetReplyTimeout(kInguardUpgradeTimeout);
    if (RemIgUpgrade(kMeterInguardPath, settings.remoteConnection) == 0) {
        EndProgressLine("failed.\n");
        // contrib/fleet-upgrade reads this line to tell an Inguard failure.
        printf("---DO NOT SWITCH OFF THE METER---\n");
        printf("The meter may not work on the next reboot!\n");
        printf("Please try again.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n\n");
}

void InstallOutguard() {
    FtpDelete(kMeterOutguardPath, settings.meterFtpConnection);
    // The image goes to the upload name first and is renamed only after a confirmed upload, so the
    // meter's Outguard path never holds a partial file.
    FtpDelete(kMeterOutguardUploadPath, settings.meterFtpConnection);
    PrintHeader("Outguard firmware upgrade:", "--------------------------");
    BeginProgressLine("Uploading Outguard file to the meter... ");
    // The || stops at a failed upload, so the rename runs only after the server confirmed it.
    if (UploadFile(settings.outguardPath, kMeterOutguardUploadPath, settings.meterFtpConnection) != 1 ||
        FtpRename(kMeterOutguardUploadPath, kMeterOutguardPath, settings.meterFtpConnection) != 1) {
        EndProgressLine("failed.\n");
        // contrib/fleet-upgrade reads this line to tell an Outguard failure.
        printf("Please try updating the Outguard firmware again.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n\n");
}

}  // namespace

void InstallFirmware() {
    // An Inguard failure ends the run here, before the Outguard is touched.
    if (settings.upgradeInguard == 1) {
        InstallInguard();
    }
    if (settings.upgradeOutguard == 1) {
        InstallOutguard();
    }
    printf("Firmware upgrade completed.\n");
    printf("Power-cycle the meter to run the new firmware.\n");
}

}  // namespace meterupgrade

#include "upgrade/install.h"

#include <stdio.h>

#include "console/live_display.h"
#include "ftp/ftp_file.h"
#include "remote/remote_connection.h"
#include "remote/remote_interruption.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "run/time_limits.h"
#include "settings/settings.h"
#include "upgrade/copy_check.h"
#include "upgrade/ftp_logins.h"
#include "upgrade/image_check.h"
#include "upgrade/inguard_programming.h"
#include "upgrade/programming_watch.h"

namespace meterupgrade {

namespace {

void PrintHeader(const char *title, const char *rule) {
    printf("%s\n%s\n%s\n", rule, title, rule);
}

// An upload that went through, and whose copy on the meter matches the
// image: only such a copy is programmed or renamed into place. It still
// fails when a signal came meanwhile: the run stops there, and its log reads
// as that upload's failure. (Inside the Outguard's replacement signals are
// deferred, and the step goes on.) Returns, never ends the run: the
// Outguard's window must be closed first.
bool Uploaded(CheckedImage &image, const char *remotePath) {
    const UploadSource source = {image.fd, image.size, &image.head};
    if (UploadFile(source, remotePath, settings.meterFtpConnection) != 1) {
        return false;
    }
    // The upload had its answer; a limit that passed after it may still
    // have cut the connection off.
    ReopenMeterFtpConnectionIfCut();
    if (CheckMeterCopy(image, remotePath, settings.meterFtpConnection) != 1) {
        return false;
    }
    if (InterruptingSignal() != 0) {
        RecordCause("interrupted by %s", InterruptionName());
        return false;
    }
    return true;
}

void InstallInguard() {
    DeleteRemoteFile(kMeterInguardPath, settings.meterFtpConnection);
    PrintHeader("Inguard firmware upgrade:", "-------------------------");
    BeginProgressLine("Uploading Inguard file to the meter... ");
    if (!Uploaded(CheckedInguard(), kMeterInguardPath)) {
        EndProgressLine("failed.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n");
    BeginProgressLine("Initiating Inguard firmware upgrade... ");
    StartElapsedStatus("Do not switch the meter off.");
    // The request is never abandoned: a signal now (SIGQUIT too) only makes
    // the run stop once the meter has answered, or has been seen to finish
    // after its answer was lost.
    StartProgrammingWatch(settings.meterFtpConnection);
    FinishRemoteWaits();
    const bool programmed = ProgramInguard(kMeterInguardPath, kInguardProgrammingSeconds);
    StopProgrammingWatch();
    if (!programmed) {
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
    // The meter's order: its program file goes first (the meter's flash may
    // need the room for the new one), then the new one is uploaded under a
    // temporary name, its copy checked, and renamed into place. A copy that
    // is not the image is never renamed. From the deletion to the rename the
    // meter has no Outguard program: a signal then (SIGQUIT too) is noted and
    // the step finished; its time limits still bound it, and the run stops
    // after it.
    DeferInterruptions(
        "the meter's Outguard program is being replaced and must not be left without "
        "one; the run stops as soon as the new one is in place");
    DeleteRemoteFile(kMeterOutguardPath, settings.meterFtpConnection);
    DeleteRemoteFile(kMeterOutguardUploadPath, settings.meterFtpConnection);
    PrintHeader("Outguard firmware upgrade:", "--------------------------");
    BeginProgressLine("Uploading Outguard file to the meter... ");
    const bool installed =
        Uploaded(CheckedOutguard(), kMeterOutguardUploadPath) &&
        RenameRemoteFile(kMeterOutguardUploadPath, kMeterOutguardPath, settings.meterFtpConnection) == 1;
    ResumeInterruptions();
    if (!installed) {
        EndProgressLine("failed.\n");
        // contrib/fleet-upgrade reads this line to tell an Outguard failure.
        printf("Please try updating the Outguard firmware again.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n\n");
}

}  // namespace

void InstallFirmware() {
    if (settings.upgradeInguard == 1) {
        InstallInguard();
    }
    if (settings.upgradeOutguard == 1) {
        // After the Inguard, a signal leaves the Outguard as it is.
        ExitRunIfInterrupted();
        if (settings.upgradeInguard == 1) {
            // A keep-alive during the programming may have gone unanswered.
            ReopenMeterFtpConnectionIfLost();
        }
        InstallOutguard();
    }
    printf("Firmware upgrade completed.\n");
    printf("Power-cycle the meter to run the new firmware.\n");
}

}  // namespace meterupgrade

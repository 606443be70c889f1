// meter-upgrade: replaces the Inguard and Outguard firmware of a networked
// meter through its remote interface and its own FTP server. main runs the
// stages in order; each returns only when the run may go on, and ends the
// run itself through ExitRun otherwise.
#include <ftplib.h>

#include "cli/command_line.h"
#include "cli/getopt.h"
#include "console/live_display.h"
#include "driver/confirm.h"
#include "driver/paths.h"
#include "remote/remote_connection.h"
#include "remote/remote_interruption.h"
#include "remote/riduda.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "run/sleep_inhibitor.h"
#include "run/standard_descriptors.h"
#include "settings/settings.h"
#include "upgrade/ftp_logins.h"
#include "upgrade/image_check.h"
#include "upgrade/install.h"
#include "upgrade/meter_lock.h"
#include "upgrade/staging.h"

using namespace meterupgrade;

int main(int argc, char *argv[]) {
    // Before anything is opened, so no file or socket can take the number of
    // a closed standard descriptor.
    if (!PrepareProcess()) {
        return ExitFailed;
    }
    CatchInterruptions();
    UseLiveDisplayForErrors();
    // How every run ends, in this order: the front panel released, the PC
    // let sleep again, the FTP connections closed, the remote connection
    // closed.
    AddCleanup(ReleaseFrontPanel);
    AddCleanup(AllowSleep);
    AddCleanup(CloseFtpConnections);
    AddCleanup(CloseRemoteConnection);

    RestartOptionScan();
    settings.programName = argv[0];
    ParseUpgradeMode(argc, argv);
    ParseOptions(argc, argv);

    ConfirmChecklist();
    ExitRunIfInterrupted();
    // Held to the end: a second run against this meter stops here.
    LockMeter();
    CheckFtpHosts();

    FtpInit();
    RemInit();
    LetInterruptionsEndRemoteWaits();

    if (settings.localFiles == 0) {
        OpenFtpServerConnection();
    }
    AskForMissingPaths();
    ExitRunIfInterrupted();
    if (settings.localFiles == 0) {
        FetchFirmwareFiles();
    }
    CheckFirmwareImages();

    OpenRemoteConnection();
    ExitRunIfInterrupted();
    if (settings.silent == 0) {
        AskToProceed();
    }
    ExitRunIfInterrupted();
    // The PC stays awake from the lock to the release (in Shutdown).
    InhibitSleep();
    SetFrontPanel(PanelLockAndAnnounce);
    ExitRunIfInterrupted();
    OpenMeterFtpConnection();
    InstallFirmware();

    // Ends by the signal when one came after the last step began.
    ExitRun(ExitOk);
}

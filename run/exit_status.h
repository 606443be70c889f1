// The exit statuses of a run; no other status is produced.
#ifndef METER_UPGRADE_RUN_EXIT_STATUS_H
#define METER_UPGRADE_RUN_EXIT_STATUS_H

namespace meterupgrade {

enum ExitStatus {
    ExitOk = 0,        // the run went through to the end
    ExitUsage = 2,     // the command line (or a typed path) was wrong
    ExitConnect = 4,   // a connection was refused or failed
    ExitLogin = 5,     // an FTP login was refused
    ExitFailed = 7,    // a step on an open connection failed
    ExitDeclined = 8,  // the operator did not answer 'y'
};

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_EXIT_STATUS_H

// Reading the command line into the run's settings: the mode word first,
// then the options. Any error prints the usage text and ends the run with
// ExitUsage; the readers return only on success.
#ifndef METER_UPGRADE_CLI_COMMAND_LINE_H
#define METER_UPGRADE_CLI_COMMAND_LINE_H

namespace meterupgrade {

// The options: -r and -s are switches, the others take an argument.
constexpr const char *kOptionString = "rsh:l:p:t:n:g:o:";

// Reads the mode word ("ig", "og" or "igog") that follows the program name.
void ParseUpgradeMode(int argc, char *argv[]);
// Reads mode; sets mode, upgradeInguard, upgradeOutguard.

// Reads every option after the mode word and checks that they are complete.
void ParseOptions(int argc, char *argv[]);
// Sets localFiles, silent, ftpHost, ftpUser, ftpPassword, meterHost, port,
// inguardPath, outguardPath.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CLI_COMMAND_LINE_H

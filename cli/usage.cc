/*
 * Prints the fixed usage text to standard output, naming the program from settings.programName.
 */
#include "cli/usage.h"

#include <stdio.h>

#include "settings/settings.h"

namespace meterupgrade {

void PrintUsage() {
    printf("Usage:\n");
    // A null program name prints as an empty name instead of reaching printf's %s.
    printf("  %s <UpgradeMode> <Options>\n", settings.programName ? settings.programName : "");
    printf("  UpgradeMode: \n");
    printf("    ig    Upgrade the Inguard only.\n");
    printf("    og    Upgrade the Outguard only.\n");
    printf("    igog  Upgrade both the Inguard and the Outguard.\n");
    printf("  Options: \n");
    printf("    -t   Hostname or IP address of the meter.\n");
    printf("  [ -n ] Ethernet port number (as set on the meter); defaults to 3490.\n");
    printf("  [ -r ] Download firmware files from a FTP server first.\n");
    printf("  [ -h ] Hostname or IP address of the FTP server (mandatory if using -r).\n");
    printf("  [ -l ] Login (user) name for the FTP server (mandatory if using -r).\n");
    printf("  [ -p ] Password for the FTP server (mandatory if using -r).\n");
    printf("  [ -g ] The Inguard file path.\n");
    printf("  [ -o ] The Outguard file path.\n");
    printf("  [ -s ] Disable user confirmation prompts.\n");
    printf("Examples:\n");
    // The extra line end leaves one blank line between the two examples.
    printf("<app_name> igog -r -h 198.51.100.20 -l TestUsr -p Fw2Secret -t 192.0.2.10 -n 3491\n\n");
    printf("<app_name> og -t 192.0.2.10\n");
}

}  // namespace meterupgrade

// The option scanner: the POSIX getopt interface, kept in the project's own
// namespace so that it never collides with the C library's.
#ifndef METER_UPGRADE_CLI_GETOPT_H
#define METER_UPGRADE_CLI_GETOPT_H

namespace meterupgrade {

extern int optind;    // index of the next argument to scan
extern char *optarg;  // the current option's argument, or none
extern int optopt;    // the last option character seen
extern int opterr;    // non-zero: diagnostics go to standard error

// Returns the next option character of argv, '?' for an unknown option or a
// missing argument, or -1 when no option follows.
int getopt(int argc, char *const argv[], const char *optionString);

// Starts a new scan at argv[1] with no option cluster in progress.
void RestartOptionScan();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CLI_GETOPT_H

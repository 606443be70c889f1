#ifndef METER_UPGRADE_CLI_USAGE_H
#define METER_UPGRADE_CLI_USAGE_H

namespace meterupgrade {

// Prints the usage text to standard output.
void PrintUsage();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CLI_USAGE_H

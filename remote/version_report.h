#ifndef METER_UPGRADE_REMOTE_VERSION_REPORT_H
#define METER_UPGRADE_REMOTE_VERSION_REPORT_H

namespace meterupgrade {

// Prints the meter's version text under its header, one item a line: items
// are separated by a comma and one more character (a blank), both dropped.
void PrintVersionReport(const char *text);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_REMOTE_VERSION_REPORT_H

#ifndef METER_UPGRADE_REMOTE_VERSION_REPORT_H
#define METER_UPGRADE_REMOTE_VERSION_REPORT_H

#include <string>
#include <vector>

namespace meterupgrade {

// The meter's version text split into its items, as received: items are
// separated by a comma and one more character (a blank), both dropped; a
// comma that ends the text leaves an empty last item. Never empty: a text
// without a comma is one item.
std::vector<std::string> SplitVersionItems(const char *text);

// Prints the meter's version text under its header, one item a line: items
// are separated by a comma and one more character (a blank), both dropped.
// The text comes from the meter: its control characters are shown as
// escapes, so it cannot drive the operator's terminal.
void PrintVersionReport(const char *text);

// The version text's Inguard item ("Inguard 1.12"), with its control
// characters made visible: the first item that begins with "Inguard "; ""
// when there is none.
std::string InguardItem(const char *text);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_REMOTE_VERSION_REPORT_H

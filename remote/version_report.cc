/*
 * Splits the meter's comma-separated version text into items, so the version report can print one
 * item a line and the Inguard item can be found. Both pass each item through VisibleText before it
 * reaches the terminal or a caller.
 */
#include "remote/version_report.h"

#include <stdio.h>
#include <string.h>

#include "console/visible_text.h"

namespace meterupgrade {

std::vector<std::string> SplitVersionItems(const char *text) {
    std::vector<std::string> items;
    const char *comma;
    // Each pass takes the text up to the next comma and then drops the character after it, blank
    // or not, so "a,b" gives "a" and "" and "a,,b" gives "a" and "b".
    while ((comma = strchr(text, ',')) != nullptr) {
        items.emplace_back(text, static_cast<size_t>(comma - text));
        // Skip the comma and the blank after it, but never past the end.
        text = comma[1] == '\0' ? comma + 1 : comma + 2;
    }
    items.emplace_back(text);
    return items;
}

void PrintVersionReport(const char *text) {
    printf("----------------------------\n");
    printf("Current Version information:\n");
    printf("----------------------------\n");
    for (const std::string &item : SplitVersionItems(text)) {
        printf("%s\n", VisibleText(item).c_str());
    }
    printf("Please verify the version information displayed above.\n");
}

std::string InguardItem(const char *text) {
    for (const std::string &item : SplitVersionItems(text)) {
        if (item.compare(0, 8, "Inguard ") == 0) {
            return VisibleText(item);
        }
    }
    return "";
}

}  // namespace meterupgrade

#include "remote/version_report.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "console/visible_text.h"

namespace meterupgrade {

void PrintVersionReport(const char *text) {
    printf("----------------------------\n");
    printf("Current Version information:\n");
    printf("----------------------------\n");
    const char *comma;
    while ((comma = strchr(text, ',')) != nullptr) {
        printf("%s\n", VisibleText(std::string_view(text, static_cast<size_t>(comma - text))).c_str());
        // Skip the comma and the blank after it, but never past the end.
        text = comma[1] == '\0' ? comma + 1 : comma + 2;
    }
    printf("%s\n", VisibleText(text).c_str());
    printf("Please verify the version information displayed above.\n");
}

}  // namespace meterupgrade

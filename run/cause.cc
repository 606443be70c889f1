#include "run/cause.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The name the program was started under, without its directory.
const char *ProgramName() {
    const char *name = settings.programName;
    if (name == nullptr || *name == '\0') {
        return "meter-upgrade";
    }
    const char *slash = strrchr(name, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : name;
}

std::string recorded;

}  // namespace

void RecordCause(const char *format, ...) {
    if (!recorded.empty()) {
        return;
    }
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    recorded = text;
}

void PrintRecordedCause() {
    if (!recorded.empty()) {
        PrintCause("%s", recorded.c_str());
        recorded.clear();
    }
}

void PrintCause(const char *format, ...) {
    fflush(stdout);
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fprintf(stderr, "%s: %s\n", ProgramName(), text);
    fflush(stderr);
}

}  // namespace meterupgrade

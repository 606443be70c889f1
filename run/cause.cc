#include "run/cause.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "run/monitor.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// The name the program was started under, without its directory.
const char *ProgramName() {
    const char *name = settings.programName;
    if (name == nullptr || *name == '\0') {
        // A tool that keeps no settings of its own (meter-info).
        name = program_invocation_short_name;
    }
    if (name == nullptr || *name == '\0') {
        return "meter-upgrade";
    }
    const char *slash = strrchr(name, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : name;
}

std::string recorded;

void PrintPlainly(const char *line) {
    fflush(stdout);
    fputs(line, stderr);
    fflush(stderr);
}

ErrorLinePrinter printer = PrintPlainly;

// The cause's text, cut at a length no line of a log needs.
std::string Formatted(const char *format, va_list arguments) {
    char text[1024];
    vsnprintf(text, sizeof text, format, arguments);
    return text;
}

}  // namespace

void RecordCause(const char *format, ...) {
    if (!recorded.empty()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    recorded = Formatted(format, arguments);
    va_end(arguments);
}

void PrintRecordedCause() {
    if (!recorded.empty()) {
        PrintCause("%s", recorded.c_str());
        recorded.clear();
    }
}

void PrintCause(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Formatted(format, arguments);
    va_end(arguments);
    fflush(stdout);
    DrainMonitorOutput();
    printer((std::string(ProgramName()) + ": " + text + "\n").c_str());
}

void SetErrorLinePrinter(ErrorLinePrinter lines) {
    printer = lines != nullptr ? lines : PrintPlainly;
}

}  // namespace meterupgrade

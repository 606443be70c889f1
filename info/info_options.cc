/*
 * Reads meter-info's arguments from left to right into InfoOptions and prints the usage text. Each
 * field keeps its default unless its option is given. Options and the host may come in any order
 * until "--", and every argument after it is taken as the host; ParsePortNumber checks the value
 * of -n. The parse stops at the first problem and returns it, and options may already hold what
 * was read before that point.
 */
#include "info/info_options.h"

#include <stdio.h>
#include <string.h>

namespace meterupgrade {

namespace {

// A port: 1 to 65535, decimal digits and nothing else.
bool ParsePortNumber(const char *text, int *port) {
    if (*text == '\0') {
        return false;
    }
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * 10 + (*text - '0');
        // The value is checked after every digit, so a long run of digits stops as soon as it
        // passes 65535 and cannot overflow: "65536" fails on its fifth digit. Leading zeros pass,
        // so "03490" gives 3490.
        if (value > 65535) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

}  // namespace

bool ParseInfoOptions(int argc, char *const argv[], InfoOptions *options, std::string *problem) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // A lone "-" is not treated as an option and falls through to become the host.
        if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
            if (strcmp(argument, "--") == 0) {
                optionsEnded = true;
            } else if (strcmp(argument, "--json") == 0) {
                options->json = true;
            } else if (strcmp(argument, "--help") == 0) {
                options->help = true;
            } else if (strncmp(argument, "-n", 2) == 0) {
                // -n PORT or -nPORT.
                const char *port = argument[2] != '\0' ? argument + 2 : (i + 1 < argc ? argv[++i] : nullptr);
                // With nothing after -n, the next argument is the port whatever it looks like, so
                // "-n --json" fails on the port "--json". "-nfoo" also reaches here and fails as a
                // port.
                if (port == nullptr) {
                    *problem = "-n needs a port";
                    return false;
                }
                if (!ParsePortNumber(port, &options->port)) {
                    *problem = std::string("the port must be a number from 1 to 65535, not '") + port + "'";
                    return false;
                }
            } else {
                *problem = std::string("unknown option ") + argument;
                return false;
            }
        } else if (options->host == nullptr) {
            // Stored as a pointer into argv, not copied.
            options->host = argument;
        } else {
            *problem = "more than one meter";
            return false;
        }
    }
    // --help needs no host, so "meter-info --help" alone is accepted.
    if (options->host == nullptr && !options->help) {
        *problem = "no meter given";
        return false;
    }
    return true;
}

void PrintInfoUsage(const char *programName, bool toStandardError) {
    // Errors send the usage text to stderr, while --help sends it to stdout.
    FILE *out = toStandardError ? stderr : stdout;
    fprintf(out, "usage: %s [--json] [-n PORT] HOST\n", programName);
    fprintf(out, "  Reads the version information of the meter at HOST through its remote\n");
    fprintf(out, "  interface and prints one item a line; changes nothing on the meter.\n");
    fprintf(out, "  -n PORT  port of the meter's remote interface (default 3490)\n");
    fprintf(out, "  --json   print one JSON object: host, port, items, serial, inguard, outguard\n");
}

}  // namespace meterupgrade

#include "cli/command_line.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cli/getopt.h"
#include "cli/usage.h"
#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

[[noreturn]] void RejectCommandLine() {
    PrintUsage();
    ExitRun(ExitUsage);
}

// The decimal value of -n's argument: leading white space, an optional sign,
// then digits up to the first non-digit; no digits gives 0. A value outside
// the 32-bit range is refused like 0, instead of wrapping around.
int32_t ParsePort(const char *text) {
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            return 0;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// Keeps a copy of the file server's password for the login and overwrites
// the argument itself, so that the process list does not show it.
const char *KeepSecret(char *argument) {
    static std::string copy;
    copy = argument;
    memset(argument, 'x', strlen(argument));
    return copy.c_str();
}

}  // namespace

void ParseUpgradeMode(int argc, char *argv[]) {
    if (settings.mode != ModeUnset) {
        return;
    }
    // The mode word alone is not a command line: at least -t must follow.
    if (argc <= 2) {
        RejectCommandLine();
    }
    const char *word = argv[1];
    if (strcmp(word, "ig") == 0) {
        settings.mode = ModeInguard;
        settings.upgradeInguard = 1;
    } else if (strcmp(word, "og") == 0) {
        settings.mode = ModeOutguard;
        settings.upgradeOutguard = 1;
    } else if (strcmp(word, "igog") == 0) {
        settings.mode = ModeBoth;
        settings.upgradeInguard = 1;
        settings.upgradeOutguard = 1;
    } else {
        RejectCommandLine();
    }
    ++optind;
}

void ParseOptions(int argc, char *argv[]) {
    while (optind < argc) {
        switch (getopt(argc, argv, kOptionString)) {
            case 'r': settings.localFiles = 0; break;
            case 's': settings.silent = 1; break;
            case 'h': settings.ftpHost = optarg; break;
            case 'l': settings.ftpUser = optarg; break;
            case 'p': settings.ftpPassword = KeepSecret(optarg); break;
            case 't': settings.meterHost = optarg; break;
            case 'n': settings.port = ParsePort(optarg); break;
            case 'g': settings.inguardPath = optarg; break;
            case 'o': settings.outguardPath = optarg; break;
            // '?' and -1: a bad option, or a word that is not an option.
            default: RejectCommandLine();
        }
    }
    if (settings.localFiles == 0 &&
        (settings.ftpHost == nullptr || settings.ftpUser == nullptr || settings.ftpPassword == nullptr)) {
        RejectCommandLine();
    }
    if (settings.meterHost == nullptr || settings.port == 0) {
        RejectCommandLine();
    }
}

}  // namespace meterupgrade

/*
 * Scans argv for options in the POSIX manner. The word index is kept in optind, and the place
 * inside a cluster such as -rst is kept in scanPosition, which the next call continues from.
 * RestartOptionScan resets both for a new scan.
 */
#include "cli/getopt.h"

#include <stdio.h>
#include <string.h>

namespace meterupgrade {

int optind = 1;
char *optarg = nullptr;
int optopt = 0;
int opterr = 1;

namespace {

// The scan position inside the current option cluster; an empty text when
// no cluster is in progress.
char emptyText[] = "";
char *scanPosition = emptyText;

void Diagnose(const char *message) {
    if (opterr) {
        fprintf(stderr, "%s: %s: %c\n", "getopt", message, optopt);
    }
}

}  // namespace

void RestartOptionScan() {
    optind = 1;
    optarg = nullptr;
    scanPosition = emptyText;
}

int getopt(int argc, char *const argv[], const char *optionString) {
    if (*scanPosition == '\0') {
        if (optind >= argc) {
            return -1;
        }
        char *argument = argv[optind];
        // A word that is not an option, "-" alone, or "--" ends the scan.
        if (argument[0] != '-' || argument[1] == '\0') {
            return -1;
        }
        if (argument[1] == '-') {
            ++optind;
            return -1;
        }
        scanPosition = argument + 1;
    }

    optopt = static_cast<unsigned char>(*scanPosition++);
    // A ':' marks an argument in the option string, so it is never taken as an option itself.
    const char *spec = optopt == ':' ? nullptr : strchr(optionString, optopt);
    if (spec == nullptr) {
        // An unknown option still moves on to the next word when it was the last one in its
        // cluster.
        if (*scanPosition == '\0') {
            ++optind;
        }
        Diagnose("illegal option");
        return '?';
    }

    if (spec[1] == ':') {
        if (*scanPosition != '\0') {
            optarg = scanPosition;
        } else if (++optind >= argc) {
            scanPosition = emptyText;
            Diagnose("option requires an argument");
            return '?';
        } else {
            optarg = argv[optind];
        }
        ++optind;
        scanPosition = emptyText;
        return optopt;
    }

    optarg = nullptr;
    if (*scanPosition == '\0') {
        ++optind;
    }
    return optopt;
}

}  // namespace meterupgrade

// Helpers shared by the fuzz targets.
#ifndef METER_UPGRADE_TESTS_FUZZ_FUZZ_SUPPORT_H
#define METER_UPGRADE_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace meterupgrade {

// Sends standard output to /dev/null: the tool's console text would only slow
// the fuzzer down. Standard error stays, for the sanitizers' reports.
inline void SilenceStandardOutput() {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        perror("silencing standard output");
        abort();
    }
    close(null);
}

// Ends the process with a report when a property the target checks is broken,
// so that the fuzzer keeps the input as a crash.
inline void Require(bool holds, const char *property) {
    if (!holds) {
        fprintf(stderr, "fuzz target: broken: %s\n", property);
        abort();
    }
}

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TESTS_FUZZ_FUZZ_SUPPORT_H

// meter-info's command line: meter-info [--json] [-n PORT] HOST.
#ifndef METER_UPGRADE_INFO_INFO_OPTIONS_H
#define METER_UPGRADE_INFO_INFO_OPTIONS_H

#include <string>

namespace meterupgrade {

struct InfoOptions {
    // HOST: host name or address of the meter. Points into argv.
    const char *host = nullptr;
    // -n: port of the meter's remote interface.
    int port = 3490;
    // --json: one JSON object in place of one item a line.
    bool json = false;
    // --help: the usage text on standard output, and nothing else.
    bool help = false;
};

// Reads the command line into *options. Returns false, with what is wrong in
// `problem` (for a diagnostic line), when it does not follow the synopsis:
// an unknown option, -n without a port from 1 to 65535 (decimal digits only),
// no HOST or more than one. "--" ends the options.
bool ParseInfoOptions(int argc, char *const argv[], InfoOptions *options, std::string *problem);

// The usage text, on the given stream.
void PrintInfoUsage(const char *programName, bool toStandardError);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_INFO_INFO_OPTIONS_H

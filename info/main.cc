// meter-info: prints the version information of a networked meter, read
// through its remote interface, without changing anything on the meter. It
// is the start of an upgrade that stops before the front panel is locked.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/visible_text.h"
#include "info/info_json.h"
#include "info/info_options.h"
#include "info/meter_query.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/standard_descriptors.h"

using namespace meterupgrade;

int main(int argc, char *argv[]) {
    // Before anything is opened, so that the meter's socket can never take
    // the number of a closed standard descriptor.
    if (!PrepareProcess()) {
        return ExitFailed;
    }

    InfoOptions options;
    std::string problem;
    if (!ParseInfoOptions(argc, argv, &options, &problem)) {
        PrintCause("%s", VisibleText(problem).c_str());
        PrintInfoUsage(argv[0], true);
        return ExitUsage;
    }
    if (options.help) {
        PrintInfoUsage(argv[0], false);
        return ExitOk;
    }

    std::vector<std::string> items;
    const int status = QueryVersionItems(options.host, options.port, &items);
    if (status != ExitOk) {
        return status;
    }

    if (options.json) {
        fputs(InfoJson(options.host, options.port, items).c_str(), stdout);
    } else {
        for (const std::string &item : items) {
            printf("%s\n", VisibleText(item).c_str());
        }
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        PrintCause("standard output: %s", strerror(errno));
        return ExitFailed;
    }
    return ExitOk;
}

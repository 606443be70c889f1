#include "run/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "run/cause.h"

namespace meterupgrade {

bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so the lowest free number is fd.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
    return true;
}

bool PrepareProcess() {
    if (!OpenStandardDescriptors()) {
        PrintCause("/dev/null: %s", strerror(errno));
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace meterupgrade

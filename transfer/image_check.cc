#include "transfer/image_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/exit_status.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// Why the file at path cannot be uploaded, or nullptr when it can.
const char *ImageProblem(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return strerror(errno);
    }
    struct stat status;
    const char *problem = nullptr;
    if (fstat(fd, &status) != 0) {
        problem = strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if (status.st_size == 0) {
        problem = "the file is empty";
    }
    close(fd);
    return problem;
}

void CheckImage(const char *image, const char *path) {
    const char *problem = ImageProblem(path);
    if (problem != nullptr) {
        printf("Cannot use the %s file %s: %s.\n", image, path, problem);
        ExitRun(ExitFailed);
    }
}

}  // namespace

void CheckFirmwareImages() {
    if (settings.upgradeInguard == 1) {
        CheckImage("Inguard", settings.inguardPath);
    }
    if (settings.upgradeOutguard == 1) {
        CheckImage("Outguard", settings.outguardPath);
    }
}

}  // namespace meterupgrade

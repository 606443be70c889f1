/*
 * Opens each image the run will upload, reads its first block to prove it is not empty, and keeps
 * the descriptor and those bytes in a file-scope CheckedImage that the upload stage reaches
 * through CheckedInguard and CheckedOutguard. A failed check prints the reason, records a cause
 * line and ends the run with ExitFailed.
 */
#include "transfer/image_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// How much of an image the check reads.
constexpr size_t kHeadSize = 64 * 1024;

// Left with fd -1 and size -1 when the mode does not upgrade that part.
CheckedImage inguard;
CheckedImage outguard;

// Opens and checks the image at path into *image; why it cannot be
// uploaded, or nullptr when it can.
const char *OpenImage(const char *path, CheckedImage *image) {
    // Not blocking on a FIFO that no writer has opened yet.
    image->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (image->fd < 0) {
        return strerror(errno);
    }
    struct stat status;
    if (fstat(image->fd, &status) != 0) {
        return strerror(errno);
    }
    if (S_ISREG(status.st_mode)) {
        image->size = static_cast<long long>(status.st_size);
    } else if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) {
        return "not a regular file";
    }
    const int flags = fcntl(image->fd, F_GETFL);
    // Blocking again once opened, so later reads wait for data; ReadImage still wakes through
    // WaitReadable.
    fcntl(image->fd, F_SETFL, flags & ~O_NONBLOCK);
    image->head.resize(kHeadSize);
    // One read may return fewer than kHeadSize bytes, as a pipe handing over 4096 does; head then
    // holds just those, and only zero counts as empty.
    const ssize_t count = ReadImage(image->fd, image->head.data(), kHeadSize);
    if (count < 0) {
        return strerror(errno);
    }
    image->head.resize(static_cast<size_t>(count));
    return count == 0 ? "the file is empty" : nullptr;
}

void CheckImage(const char *name, const char *path, CheckedImage *image) {
    const char *problem = OpenImage(path, image);
    // Checked before the problem, so an interruption during a slow stream ends the run as
    // interrupted rather than as an unusable file.
    ExitRunIfInterrupted();
    if (problem != nullptr) {
        printf("Cannot use the %s file %s: %s.\n", name, path, problem);
        PrintCause("%s: %s", path, problem);
        ExitRun(ExitFailed);
    }
}

}  // namespace

void CheckFirmwareImages() {
    if (settings.upgradeInguard == 1) {
        CheckImage("Inguard", settings.inguardPath, &inguard);
    }
    if (settings.upgradeOutguard == 1) {
        CheckImage("Outguard", settings.outguardPath, &outguard);
    }
}

CheckedImage &CheckedInguard() {
    return inguard;
}

CheckedImage &CheckedOutguard() {
    return outguard;
}

ssize_t ReadImage(int fd, char *buffer, size_t size) {
    for (;;) {
        if (!WaitReadable(fd)) {
            errno = EINTR;
            return -1;
        }
        const ssize_t count = read(fd, buffer, size);
        // EINTR and EAGAIN loop back to WaitReadable; a byte count, zero at end of file, or any
        // other error returns to the caller.
        if (count >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return count;
        }
    }
}

}  // namespace meterupgrade

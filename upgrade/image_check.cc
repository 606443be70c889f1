#include "upgrade/image_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ftp/sha256.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// How much of an image the check reads.
constexpr size_t kHeadSize = 64 * 1024;

CheckedImage inguard;
CheckedImage outguard;

constexpr const char *kNotRegular = "not a regular file";
constexpr const char *kSizeNotRead = "its size is not what it reads";

// Reads into buffer until it holds `size` bytes or the file ends; the count,
// or -1 as ReadUnlessInterrupted.
ssize_t ReadUpTo(int fd, char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ReadUnlessInterrupted(fd, buffer + done, size - done);
        if (count <= 0) {
            return count < 0 ? -1 : static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

// Whether the file ends where its size says: one byte before it, none at
// it. Read without moving the file's offset.
bool EndsAtItsSize(int fd, long long size) {
    char byte[2];
    return pread(fd, byte, 1, static_cast<off_t>(size - 1)) == 1 &&
           pread(fd, byte + 1, 1, static_cast<off_t>(size)) == 0;
}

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
    if (!S_ISREG(status.st_mode)) {
        return kNotRegular;
    }
    image->size = static_cast<long long>(status.st_size);
    const int flags = fcntl(image->fd, F_GETFL);
    fcntl(image->fd, F_SETFL, flags & ~O_NONBLOCK);
    // One byte past the head, to see a file that reads more than its size.
    image->head.resize(kHeadSize + 1);
    const ssize_t count = ReadUpTo(image->fd, image->head.data(), image->head.size());
    if (count < 0) {
        return strerror(errno);
    }
    image->head.resize(static_cast<size_t>(count));
    if (count == 0 && image->size == 0) {
        return "the file is empty";
    }
    // A file the kernel makes up as it is read (/proc, /sys) reports a size
    // (0, a page) that is not what it reads; the upload would find that out
    // only after the meter's program file was deleted.
    const bool shorter = count < std::min<long long>(image->size, static_cast<long long>(kHeadSize + 1));
    if (shorter || count > image->size ||
        (image->size > static_cast<long long>(kHeadSize) && !EndsAtItsSize(image->fd, image->size))) {
        return kSizeNotRead;
    }
    return nullptr;
}

void CheckImage(const char *name, const char *path, CheckedImage *image) {
    const char *problem = OpenImage(path, image);
    ExitRunIfInterrupted();
    if (problem != nullptr) {
        printf("Cannot use the %s file %s: %s.\n", name, path, problem);
        if (problem == kNotRegular) {
            PrintCause(
                "%s: not a regular file: the end of a stream cannot be told from a producer that "
                "failed; save the image to a file first",
                path);
        } else if (problem == kSizeNotRead) {
            const long long read = static_cast<long long>(image->head.size());
            char detail[128];
            if (read > image->size) {
                snprintf(detail, sizeof detail, "it reads more than its size of %lld bytes", image->size);
            } else if (read < image->size && read <= static_cast<long long>(kHeadSize)) {
                snprintf(detail, sizeof detail, "it reads %lld bytes of the %lld its size says", read,
                         image->size);
            } else {
                snprintf(detail, sizeof detail, "it does not end where its size of %lld bytes says",
                         image->size);
            }
            PrintCause(
                "%s: %s: a file made up as it is read (/proc, /sys) cannot be checked; save the image "
                "to a file first",
                path, detail);
        } else {
            PrintCause("%s: %s", path, problem);
        }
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

const char *ImageSha256(CheckedImage &image) {
    if (image.sha256.empty()) {
        std::string problem;
        if (!FileSha256(image.fd, image.size, &image.sha256, &problem)) {
            RecordCause("the image's SHA-256: %s", problem.c_str());
            return nullptr;
        }
    }
    return image.sha256.c_str();
}

}  // namespace meterupgrade

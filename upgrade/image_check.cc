#include "upgrade/image_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/evp.h>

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
    image->head.resize(kHeadSize);
    const ssize_t count = ReadUnlessInterrupted(image->fd, image->head.data(), kHeadSize);
    if (count < 0) {
        return strerror(errno);
    }
    image->head.resize(static_cast<size_t>(count));
    return count == 0 ? "the file is empty" : nullptr;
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
    if (!image.sha256.empty()) {
        return image.sha256.c_str();
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool read = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    static char buffer[64 * 1024];
    // The bytes the check saw, and no more.
    for (long long offset = 0; read && offset < image.size;) {
        const size_t want = static_cast<size_t>(std::min<long long>(sizeof buffer, image.size - offset));
        const ssize_t count = pread(image.fd, buffer, want, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            RecordCause("the image's SHA-256: %s",
                        count < 0 ? strerror(errno) : "the file changed after it was checked");
            read = false;
        } else {
            read = EVP_DigestUpdate(context, buffer, static_cast<size_t>(count)) == 1;
            offset += count;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    read = read && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!read) {
        RecordCause("the image's SHA-256 could not be computed");
        return nullptr;
    }
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    image.sha256.assign(hex, 2 * length);
    return image.sha256.c_str();
}

}  // namespace meterupgrade

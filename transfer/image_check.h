#ifndef METER_UPGRADE_TRANSFER_IMAGE_CHECK_H
#define METER_UPGRADE_TRANSFER_IMAGE_CHECK_H

#include <stddef.h>
#include <sys/types.h>

#include <vector>

namespace meterupgrade {

// An image opened and checked before the meter is contacted, and kept open
// for its upload: the bytes sent are those of the file that was checked,
// even when the path is removed or replaced in between.
struct CheckedImage {
    int fd = -1;
    // The size of a regular file at the check, or -1 for a stream (a pipe,
    // FIFO or socket, as with -o <(xzcat og.xz)).
    long long size = -1;
    // The first bytes, read by the check to make sure the image is not empty.
    std::vector<char> head;
};

// Checks, before the meter is contacted, that every image the mode will
// upload can be opened and read, is a regular file or a stream, and is not
// empty. Installation deletes the meter's current files before it uploads,
// so a bad path found only then would leave the meter without its program.
void CheckFirmwareImages();
// Reads upgradeInguard, upgradeOutguard, inguardPath, outguardPath.

// The images as CheckFirmwareImages left them.
CheckedImage &CheckedInguard();
CheckedImage &CheckedOutguard();

// Reads up to `size` bytes of an image, as read(2), but wakes once a second
// while a stream has nothing to give, and returns -1 with errno EINTR once
// the run has been interrupted.
ssize_t ReadImage(int fd, char *buffer, size_t size);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_TRANSFER_IMAGE_CHECK_H

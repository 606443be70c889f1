#ifndef METER_UPGRADE_UPGRADE_IMAGE_CHECK_H
#define METER_UPGRADE_UPGRADE_IMAGE_CHECK_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace meterupgrade {

// An image opened and checked before the meter is contacted, and kept open
// for its upload: the bytes sent are those of the file that was checked,
// even when the path is removed or replaced in between.
struct CheckedImage {
    int fd = -1;
    // The size of the regular file at the check.
    long long size = -1;
    // The first bytes, read by the check to make sure the image is not empty.
    std::vector<char> head;
    // Its SHA-256 in lower-case hexadecimal, once ImageSha256 has read it.
    std::string sha256;
};

// Checks, before the meter is contacted, that every image the mode will
// upload can be opened and read, is a regular file and is not empty, and
// reads as many bytes as its size says (a file the kernel makes up as it is
// read, in /proc or /sys, does not).
// Installation deletes the meter's current files before it uploads, so a
// bad path found only then would leave the meter without its program. A
// stream (a pipe, FIFO or socket) is refused: its end looks the same whether
// its producer finished or failed, so a cut stream would pass for an image.
void CheckFirmwareImages();
// Reads upgradeInguard, upgradeOutguard, inguardPath, outguardPath.

// The images as CheckFirmwareImages left them.
CheckedImage &CheckedInguard();
CheckedImage &CheckedOutguard();

// The SHA-256 of the image's open file, read from its start; nullptr when
// the file cannot be read, with the cause recorded.
const char *ImageSha256(CheckedImage &image);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_IMAGE_CHECK_H

// The SHA-256 of a local file's bytes, to prove a download whole and to
// compare an image with the meter's copy of it.
#ifndef METER_UPGRADE_FTP_SHA256_H
#define METER_UPGRADE_FTP_SHA256_H

#include <string>

namespace meterupgrade {

// The SHA-256 of the first `size` bytes of fd, read from its start without
// moving its offset, in lower-case hexadecimal. False, with `problem` saying
// why, when they cannot all be read.
bool FileSha256(int fd, long long size, std::string *hex, std::string *problem);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_SHA256_H

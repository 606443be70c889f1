// The meter's copy of an upload, checked before the meter uses it. A server
// may answer 226 for a file it did not store whole (a full flash, an
// embedded server that does not report a short write), so the upload's own
// byte count proves nothing about what the meter holds.
#ifndef METER_UPGRADE_UPGRADE_COPY_CHECK_H
#define METER_UPGRADE_UPGRADE_COPY_CHECK_H

#include "ftp/ftp_connection.h"
#include "upgrade/image_check.h"

namespace meterupgrade {

// Asks the meter's FTP server for the size of remotePath (SIZE, image mode)
// and, where its FEAT list (asked once a login) offers a hash command (HASH with SHA-256, or
// XSHA256), for its SHA-256, and compares them with the image. Returns 1
// when they match; 0 on a mismatch or a failed command, with the cause
// recorded. A server that answers neither leaves the copy unchecked: 1, and
// standard error says so, once a run.
int CheckMeterCopy(CheckedImage &image, const char *remotePath, FtpConnection *connection);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_COPY_CHECK_H

#ifndef METER_UPGRADE_UPGRADE_STAGING_H
#define METER_UPGRADE_UPGRADE_STAGING_H

#include <string>

namespace meterupgrade {

// Local names of the downloaded images, in the current directory.
constexpr const char *kLocalInguardName = "u69_nios.flash";
constexpr const char *kLocalOutguardName = "zfp";

// Downloads the images the mode needs from the FTP file server into the
// current directory and points the image paths at the local copies. A
// download is kept only when it is proven whole: by the SHA-256 that a
// digest file beside it on the server gives (PATH.sha256, else SHA256SUMS
// in its folder, as sha256sum writes them), else by the size the server
// names for it. With neither, the run ends before the meter is touched.
void FetchFirmwareFiles();
// Reads upgradeInguard, upgradeOutguard, ftpServerConnection, inguardPath,
// outguardPath; sets inguardPath and outguardPath to the local copies in
// inguardPathBuffer and outguardPathBuffer.

// The SHA-256 that `text`, in sha256sum's format, gives for the file `name`,
// in lower case: the first line "<64 hex digits> <' ' or '*'><name>" or, as
// --tag writes it, "SHA256 (<name>) = <64 hex digits>". A line must end
// with its line end, so that one a cut transfer shortened never counts; a
// name that sha256sum escaped (the line starts with '\') is read back. With
// `ownFile` (the file PATH.sha256, which is about PATH alone) a line may
// give the digest alone, and name the file by any path that ends in `name`.
bool ListedSha256(const std::string &text, const std::string &name, bool ownFile, std::string *sha256);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_STAGING_H

#include "upgrade/staging.h"

#include <ctype.h>
#include <ftplib.h>
#include <stdio.h>
#include <string.h>

#include "console/live_display.h"
#include "console/visible_text.h"
#include "ftp/ftp_file.h"
#include "run/cause.h"
#include "run/exit_status.h"
#include "run/interruption.h"
#include "run/shutdown.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// Where a file server keeps an image's SHA-256: in a file of its own beside
// it, named after it, else in the list for its folder.
constexpr const char *kOwnDigestSuffix = ".sha256";
constexpr const char *kFolderDigests = "SHA256SUMS";
// No digest file is longer: the list for a folder of many images.
constexpr long long kDigestFileLimit = 1 << 20;
constexpr size_t kSha256Digits = 64;

bool IsSha256(const std::string &word) {
    return word.size() == kSha256Digits &&
           word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A name as sha256sum escapes it on a line that starts with '\'.
std::string Unescaped(const std::string &name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            ++i;
            plain += name[i] == 'n' ? '\n' : name[i] == 'r' ? '\r' : name[i];
        } else {
            plain += name[i];
        }
    }
    return plain;
}

// The digest and the name on one line of sha256sum's output (without its
// line end); false when the line is not one. `listed` is empty for a line
// that gives the digest alone.
bool DigestLine(std::string line, std::string *digest, std::string *listed) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) {
        line.erase(0, 1);
    }
    const std::string tag = "SHA256 (";
    const size_t close = line.rfind(") = ");
    if (line.compare(0, tag.size(), tag) == 0 && close != std::string::npos && close >= tag.size()) {
        *listed = line.substr(tag.size(), close - tag.size());
        *digest = line.substr(close + 4);
    } else if (line.size() == kSha256Digits) {
        *digest = line;
        listed->clear();
    } else if (line.size() > kSha256Digits + 2 && line[kSha256Digits] == ' ' &&
               (line[kSha256Digits + 1] == ' ' || line[kSha256Digits + 1] == '*')) {
        *digest = line.substr(0, kSha256Digits);
        *listed = line.substr(kSha256Digits + 2);
    } else {
        return false;
    }
    if (escaped) {
        *listed = Unescaped(*listed);
    }
    return IsSha256(*digest);
}

// Whether a line's name is `name`: in a folder's list, the name itself; in
// the file's own digest file, any path to it, or none.
bool NamesFile(const std::string &listed, const std::string &name, bool ownFile) {
    if (listed == name || listed == "./" + name) {
        return true;
    }
    return ownFile &&
           (listed.empty() || (listed.size() > name.size() &&
                               listed.compare(listed.size() - name.size(), name.size(), name) == 0 &&
                               listed[listed.size() - name.size() - 1] == '/'));
}

// What a digest file beside remotePath gives for it. False, with the cause
// recorded, when one could not be read, or the image's own names no SHA-256;
// else *sha256 holds it, or "" when there is none.
bool DigestBeside(const char *remotePath, std::string *sha256) {
    const std::string path = remotePath;
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const std::string name = path.substr(folder.size());
    const std::string own = path + kOwnDigestSuffix;
    std::string text;
    switch (ReadRemoteText(own.c_str(), kDigestFileLimit, settings.ftpServerConnection, &text)) {
        case RemoteText::Failed: return false;
        case RemoteText::Read:
            if (!ListedSha256(text, name, true, sha256)) {
                RecordCause("RETR %s: it gives no SHA-256 for %s in sha256sum's format",
                            VisibleText(own).c_str(), VisibleText(name).c_str());
                return false;
            }
            return true;
        case RemoteText::Missing: break;
    }
    const std::string list = folder + kFolderDigests;
    switch (ReadRemoteText(list.c_str(), kDigestFileLimit, settings.ftpServerConnection, &text)) {
        case RemoteText::Failed: return false;
        case RemoteText::Read:
            // A list that does not name the image says nothing of it.
            ListedSha256(text, name, false, sha256);
            return true;
        case RemoteText::Missing: return true;
    }
    return true;
}

// Downloads remotePath to localName. The path buffer may hold the remote
// path itself, so it receives the local name only after the download.
void FetchImage(const char *image, const char *localName, const char **path, char *buffer) {
    char text[64];
    snprintf(text, sizeof text, "Downloading %s file to local PC... ", image);
    BeginProgressLine(text);
    std::string sha256;
    DownloadOutcome outcome = DownloadOutcome::Failed;
    if (DigestBeside(*path, &sha256)) {
        outcome = DownloadFile(localName, *path, sha256.empty() ? nullptr : sha256.c_str(),
                               settings.ftpServerConnection);
    }
    if (outcome == DownloadOutcome::Unproven) {
        const std::string remote = VisibleText(*path);
        const std::string folder = remote.substr(0, remote.rfind('/') + 1);
        RecordCause(
            "RETR %s: the file server named no usable size for it (SIZE, MLST, or in its reply) and "
            "keeps no digest beside it (%s%s, or %s%s naming it): the download cannot be proven whole; "
            "put a digest beside the image (sha256sum's output), or download it yourself and give its "
            "local path",
            remote.c_str(), remote.c_str(), kOwnDigestSuffix, folder.c_str(), kFolderDigests);
    }
    if (outcome != DownloadOutcome::Whole) {
        EndProgressLine(InterruptingSignal() != 0 ? "interrupted.\n" : "failed.\n");
        ExitRun(ExitFailed);
    }
    EndProgressLine("done.\n");
    memcpy(buffer, localName, strlen(localName) + 1);
    *path = buffer;
}

}  // namespace

bool ListedSha256(const std::string &text, const std::string &name, bool ownFile, std::string *sha256) {
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string digest, listed;
        if (DigestLine(text.substr(start, end - start), &digest, &listed) &&
            NamesFile(listed, name, ownFile)) {
            *sha256 = digest;
            for (char &c : *sha256) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            return true;
        }
    }
    return false;
}

void FetchFirmwareFiles() {
    if (settings.upgradeInguard == 1) {
        FetchImage("Inguard", kLocalInguardName, &settings.inguardPath, settings.inguardPathBuffer);
    }
    if (settings.upgradeOutguard == 1) {
        ExitRunIfInterrupted();
        FetchImage("Outguard", kLocalOutguardName, &settings.outguardPath, settings.outguardPathBuffer);
    }
}

}  // namespace meterupgrade

/*
 * Checks the meter's stored copy of an uploaded image against the image opened locally, first by
 * byte count and then by SHA-256. CheckSize and CheckDigest each return a Finding, and
 * CheckMeterCopy stops at the first Mismatch or Failed. Refused records a reply that cannot be
 * used as the cause. A process-wide flag keeps the notice about an unchecked copy to one printing.
 */
#include "upgrade/copy_check.h"

#include <string>

#include "console/visible_text.h"
#include "ftp/ftp_replies.h"
#include "run/cause.h"

namespace meterupgrade {

namespace {

// What a check found.
enum class Finding { Match, Mismatch, NotOffered, Failed };

// Set on the first call where neither check was offered, so later calls in the same process stay
// silent.
bool toldUnchecked = false;

// The reply refused the command for the file, or said nothing a check can
// use: the check fails with the reply as its cause.
Finding Refused(const std::string &command, const FtpReply &reply) {
    RecordCause("%s: %s", VisibleText(command).c_str(), ReplyText(reply).c_str());
    return Finding::Failed;
}

Finding CheckSize(const CheckedImage &image, const char *remotePath, FtpConnection *connection) {
    const std::string command = std::string("SIZE ") + remotePath;
    FtpReply reply;
    // The connection is in image mode after the upload: SIZE then counts the
    // bytes as they were stored.
    if (!UseImageMode(connection) || FtpCommand(connection, command, &reply) == 0) {
        return Finding::Failed;
    }
    if (CommandNotOffered(reply.code)) {
        return Finding::NotOffered;
    }
    long long size = -1;
    // Only a 213 reply of exactly one line that SizeReplySize can parse gives a size; a 213 split
    // over two lines, for example, goes to Refused.
    if (reply.code != 213 || reply.lines.size() != 1 || !SizeReplySize(reply.lines[0].c_str(), &size)) {
        return Refused(command, reply);
    }
    if (size != image.size) {
        RecordCause("%s: the meter's FTP server holds %lld bytes, the image has %lld", command.c_str(), size,
                    image.size);
        return Finding::Mismatch;
    }
    return Finding::Match;
}

Finding CheckDigest(CheckedImage &image, const char *remotePath, FtpConnection *connection) {
    // FEAT's answer, and the algorithm OPTS HASH chose, hold for the login.
    const FtpReply *features = FtpFeatures(connection);
    if (features == nullptr) {
        return Finding::Failed;
    }
    HashOffer offer = OfferedHash(features->lines);
    FtpReply reply;
    // OPTS HASH is sent only when FEAT offers HASH, names no algorithm already selected, and no
    // earlier call on this connection got it accepted.
    if (offer.command == HashCommand::Hash && !offer.selected && !connection->hashSha256) {
        if (FtpCommand(connection, "OPTS HASH SHA-256", &reply) == 0) {
            return Finding::Failed;
        }
        // Kept on the connection, so later checks on the same login skip the OPTS command; a
        // non-2xx answer turns this check into NotOffered.
        connection->hashSha256 = reply.code / 100 == 2;
        if (!connection->hashSha256) {
            offer.command = HashCommand::None;
        }
    }
    if (offer.command == HashCommand::None) {
        return Finding::NotOffered;
    }
    const std::string command =
        (offer.command == HashCommand::Hash ? "HASH " : "XSHA256 ") + std::string(remotePath);
    if (FtpCommand(connection, command, &reply) == 0) {
        return Finding::Failed;
    }
    if (CommandNotOffered(reply.code)) {
        return Finding::NotOffered;
    }
    std::string digest;
    if (reply.code / 100 != 2 || !ReplyDigest(reply.lines, &digest)) {
        return Refused(command, reply);
    }
    // The local digest is computed only once the server has given one, then cached in image.sha256
    // for later calls.
    const char *expected = ImageSha256(image);
    if (expected == nullptr) {
        return Finding::Failed;
    }
    if (digest != expected) {
        RecordCause("%s: the meter's copy has SHA-256 %s, the image %s", command.c_str(), digest.c_str(),
                    expected);
        return Finding::Mismatch;
    }
    return Finding::Match;
}

}  // namespace

int CheckMeterCopy(CheckedImage &image, const char *remotePath, FtpConnection *connection) {
    const Finding size = CheckSize(image, remotePath, connection);
    // Match and NotOffered both go on to the digest check.
    if (size == Finding::Mismatch || size == Finding::Failed) {
        return 0;
    }
    const Finding digest = CheckDigest(image, remotePath, connection);
    if (digest == Finding::Mismatch || digest == Finding::Failed) {
        return 0;
    }
    // A size Match with a digest NotOffered returns 1 without a notice; the notice needs both
    // checks NotOffered.
    if (size == Finding::NotOffered && digest == Finding::NotOffered && !toldUnchecked) {
        toldUnchecked = true;
        PrintCause(
            "the meter's FTP server answers neither SIZE nor a hash command: "
            "the meter's copy of the image could not be checked");
    }
    return 1;
}

}  // namespace meterupgrade

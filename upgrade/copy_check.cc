#include "upgrade/copy_check.h"

#include <string>

#include "run/cause.h"
#include "settings/settings.h"
#include "ftp/ftp_commands.h"
#include "ftp/ftp_connections.h"
#include "ftp/ftp_replies.h"
#include "ftp/ftp_watchdog.h"

namespace meterupgrade {

namespace {

// What a check found.
enum class Finding { Match, Mismatch, NotOffered, Failed };

bool toldUnchecked = false;

Finding CheckSize(const CheckedImage &image, const char *remotePath, netbuf *connection) {
    const std::string step = std::string("SIZE ") + remotePath;
    unsigned int size = 0;
    BeginFtpStep(connection, FtpWait::Reply, step.c_str());
    const int answered = FtpSize(remotePath, &size, UpgradeSettings::transferMode, connection);
    const bool cut = EndFtpWait();
    if (!cut && answered == 1) {
        if (static_cast<long long>(size) == image.size) {
            return Finding::Match;
        }
        RecordCause("%s: the meter's FTP server holds %u bytes, the image has %lld", step.c_str(), size,
                    image.size);
        return Finding::Mismatch;
    }
    if (!cut && CommandNotOffered(ReplyCode(FtpLastResponse(connection)))) {
        return Finding::NotOffered;
    }
    RecordFtpFailure(connection, step.c_str());
    return Finding::Failed;
}

// Sends a command of the hash check; false, with the cause recorded, when
// no reply came.
bool Ask(netbuf *connection, const std::string &command, FtpReply *reply) {
    if (SendFtpCommand(connection, command, reply) != 0) {
        return true;
    }
    RecordFtpCommandFailure(connection, command, *reply);
    return false;
}

Finding CheckDigest(CheckedImage &image, const char *remotePath, netbuf *connection) {
    // Asked for each copy: the algorithm HASH uses belongs to the session,
    // and the session may have been opened again since the last copy.
    FtpReply reply;
    if (!Ask(connection, "FEAT", &reply)) {
        return Finding::Failed;
    }
    HashOffer offer = reply.code / 100 == 2 ? OfferedHash(reply.lines) : HashOffer();
    if (offer.command == HashCommand::Hash && !offer.selected) {
        if (!Ask(connection, "OPTS HASH SHA-256", &reply)) {
            return Finding::Failed;
        }
        if (reply.code / 100 != 2) {
            offer.command = HashCommand::None;
        }
    }
    if (offer.command == HashCommand::None) {
        return Finding::NotOffered;
    }
    const std::string command =
        (offer.command == HashCommand::Hash ? "HASH " : "XSHA256 ") + std::string(remotePath);
    if (!Ask(connection, command, &reply)) {
        return Finding::Failed;
    }
    if (CommandNotOffered(reply.code)) {
        return Finding::NotOffered;
    }
    std::string digest;
    if (reply.code / 100 != 2 || !ReplyDigest(reply.lines, &digest)) {
        RecordFtpCommandFailure(connection, command, reply);
        return Finding::Failed;
    }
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

int CheckMeterCopy(CheckedImage &image, const char *remotePath, netbuf *connection) {
    const Finding size = CheckSize(image, remotePath, connection);
    if (size == Finding::Mismatch || size == Finding::Failed) {
        return 0;
    }
    const Finding digest = CheckDigest(image, remotePath, connection);
    if (digest == Finding::Mismatch || digest == Finding::Failed) {
        return 0;
    }
    if (size == Finding::NotOffered && digest == Finding::NotOffered && !toldUnchecked) {
        toldUnchecked = true;
        PrintCause(
            "the meter's FTP server answers neither SIZE nor a hash command: "
            "the meter's copy of the image could not be checked");
    }
    return 1;
}

}  // namespace meterupgrade

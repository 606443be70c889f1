#include "ftp/ftp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console/live_display.h"
#include "console/visible_text.h"
#include "ftp/ftp_replies.h"
#include "ftp/send_queue.h"
#include "ftp/sha256.h"
#include "ftp/sockets.h"
#include "ftp/transfer_meter.h"
#include "run/cause.h"
#include "run/interruption.h"
#include "run/time_limits.h"
#include "settings/settings.h"

namespace meterupgrade {

namespace {

// One chunk of an image on its way between the file and the data connection.
constexpr int kChunkSize = 64 * 1024;
char chunk[kChunkSize];

std::string Step(const char *command, const char *path) {
    return std::string(command) + " " + VisibleText(path);
}

// What a transfer has moved so far, for the monitor's progress probe: the
// main thread counts the bytes it hands to or takes from the data
// connection; an upload also keeps its own descriptor of the data socket,
// to see what of them has reached the server (ftplib closes its own before
// the final reply comes).
struct Transfer {
    netbuf *data = nullptr;
    std::atomic<long long> bytes{0};
    int socket = -1;

    ~Transfer() {
        if (socket >= 0) {
            close(socket);
        }
    }

    ProgressProbe Received() {
        return [this] { return bytes.load(); };
    }
    ProgressProbe Delivered() {
        return [this] { return socket >= 0 ? DeliveredBytes(socket, bytes.load()) : bytes.load(); };
    }
};

// Starts a transfer of remotePath as a step of its own: has ftplib report
// it to the terminal and opens its data connection, whose socket is found
// once. False when the server refused or the step was cut off.
bool OpenTransfer(const char *remotePath, int type, FtpConnection *connection, const std::string &step,
                  TransferMeter *meter, Transfer *transfer) {
    BeginFtpStep(connection, FtpWait::Reply, step, true);
    WatchTransfer(connection->handle, meter);
    if (FtpAccess(remotePath, type, UpgradeSettings::transferMode, connection->handle, &transfer->data) ==
        0) {
        StopWatchingTransfer(connection->handle);
        transfer->data = nullptr;
        EndFtpStep();
        return false;
    }
    // FtpAccess set the type first.
    connection->imageMode = true;
    const int socket = NewSocket(connection->socketsBefore);
    if (type == FTPLIB_FILE_WRITE) {
        if (socket >= 0) {
            TuneUploadSocket(socket);
            transfer->socket = fcntl(socket, F_DUPFD_CLOEXEC, 0);
        }
        AwaitFtpData(transfer->Delivered());
    } else {
        AwaitFtpData(transfer->Received());
    }
    return true;
}

#ifdef METER_UPGRADE_TEST_HOOKS
// Test builds only: holds the main thread for METER_UPGRADE_TEST_HOLD
// seconds (scaled) once a transfer's final reply has been read, as a stall
// of a loaded machine may, to show that a limit passing then changes nothing.
void HoldForTest() {
    const char *text = getenv("METER_UPGRADE_TEST_HOLD");
    if (text != nullptr && *text != '\0') {
        std::this_thread::sleep_for(ScaledLimit(strtod(text, nullptr)));
    }
}
#else
void HoldForTest() {}
#endif

// Ends a download: closes the data connection and reads the server's final
// reply, which ends the step. 1 only for a positive completion reply; the
// reply decides, also when a limit passed after it was read.
int FinishDownload(FtpConnection *connection, Transfer *transfer) {
    ContinueFtpWait(FtpWait::Reply);
    const int confirmed = FtpClose(transfer->data);
    EndFtpStep();
    HoldForTest();
    StopWatchingTransfer(connection->handle);
    return confirmed == 1 ? 1 : 0;
}

// Ends an upload: the end of the data tells the server the file is complete
// (the socket's write side is shut down, after every byte written so far),
// then the final reply is awaited on the control connection, and the step
// settled as soon as it has come whole; only then does ftplib's FtpClose
// read it. 1 only for a positive completion reply that came in time.
int FinishUpload(FtpConnection *connection, Transfer *transfer) {
    if (transfer->socket >= 0) {
        AwaitFtpFinalReply(transfer->Delivered());
        shutdown(transfer->socket, SHUT_WR);
    } else {
        ContinueFtpWait(FtpWait::Reply);
    }
    const bool answered = transfer->socket >= 0 ? AwaitFinalReplyAndSettle(connection) : !EndFtpStep();
    HoldForTest();
    // The reply is whole on the socket by now: ftplib reads it at once.
    const int confirmed = answered ? FtpClose(transfer->data) : (FtpClose(transfer->data), 0);
    StopWatchingTransfer(connection->handle);
    return confirmed == 1 ? 1 : 0;
}

// A new file of this run's own beside `name` in the current directory, with
// the permissions a plain new file gets; its name goes into *temporary.
int CreatePrivateFile(const char *name, std::string *temporary) {
    std::string pattern = std::string(name) + ".XXXXXX";
    const int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) {
        RecordCause("%s: %s", pattern.c_str(), strerror(errno));
        return -1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    *temporary = pattern;
    return fd;
}

// Writes all of buffer to fd.
bool WriteAll(int fd, const char *buffer, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, buffer, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        buffer += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies the data connection into fd, at most `limit` bytes (-1: no
// limit). The cause of a failure goes into *problem when it is known here
// (the server's side is reported by the caller).
bool ReceiveData(Transfer *transfer, int fd, long long limit, std::string *problem) {
    for (;;) {
        // FtpRead returns 0 at the end of the data and when the read fails
        // alike; errno tells them apart. A connection the server reset is a
        // cut download, whatever the server answers afterwards.
        errno = 0;
        const int count = FtpRead(chunk, kChunkSize, transfer->data);
        if (count == 0 && errno == 0) {
            return true;
        }
        if (count <= 0 && errno == EINTR && InterruptingSignal() == 0) {
            // A signal that does not interrupt the run broke ftplib's wait
            // for the data (select), before any byte was taken: read again.
            continue;
        }
        if (count <= 0) {
            *problem = errno == EINTR ? std::string("interrupted by ") + InterruptionName()
                                      : std::string("the data connection broke: ") + strerror(errno);
            return false;
        }
        if (!WriteAll(fd, chunk, static_cast<size_t>(count))) {
            *problem = strerror(errno);
            return false;
        }
        transfer->bytes += count;
        if (limit >= 0 && transfer->bytes > limit) {
            *problem = "more than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

// The size the file server gives for remotePath before the download: SIZE,
// else the size fact of MLST; -1 when neither names one. False, with the
// cause recorded, when the server stopped answering.
bool AnnouncedSize(const char *remotePath, FtpConnection *connection, long long *size) {
    *size = -1;
    FtpReply reply;
    // SIZE counts the bytes of the transfer in the type in force.
    if (!UseImageMode(connection) || FtpCommand(connection, Step("SIZE", remotePath), &reply) == 0) {
        return false;
    }
    if (reply.code == 213 && reply.lines.size() == 1 && SizeReplySize(reply.lines[0].c_str(), size)) {
        return true;
    }
    if (FtpCommand(connection, Step("MLST", remotePath), &reply) == 0) {
        return false;
    }
    if (reply.code / 100 == 2) {
        MlstSize(reply.lines, size);
    }
    return true;
}

// Sends the source over the data connection. The cause of a local failure
// goes into *problem.
bool SendData(const UploadSource &source, Transfer *transfer, std::string *problem) {
    long long sent = 0;
    const char *next = source.head != nullptr ? source.head->data() : chunk;
    ssize_t count = source.head != nullptr ? static_cast<ssize_t>(source.head->size()) : 0;
    if (count == 0) {
        count = ReadUnlessInterrupted(source.fd, chunk, sizeof chunk);
    }
    while (count > 0) {
        if (FtpWrite(next, static_cast<int>(count), transfer->data) != count) {
            return false;
        }
        sent += count;
        transfer->bytes += count;
        count = ReadUnlessInterrupted(source.fd, chunk, sizeof chunk);
        next = chunk;
    }
    if (count < 0) {
        *problem = errno == EINTR ? std::string("interrupted by ") + InterruptionName() : strerror(errno);
        return false;
    }
    if (source.size >= 0 && sent != source.size) {
        char text[128];
        snprintf(text, sizeof text, "the file changed after it was checked (%lld bytes then, %lld read)",
                 source.size, sent);
        *problem = text;
        return false;
    }
    return true;
}

// What a RETR's data came to.
enum class Arrival {
    Whole,    // every byte arrived and the server confirmed the transfer
    Broken,   // the transfer or its confirmation failed, or was cut off
    Refused,  // the server refused to send the file (its reply says why)
};

// Receives remotePath into fd, at most `limit` bytes (-1: no limit), as a
// step of its own. meter->total, when it is not known, takes the size that
// the reply opening the transfer may name. A local cause goes into *problem.
Arrival ReceiveFile(const char *remotePath, const std::string &step, int fd, long long limit,
                    TransferMeter *meter, Transfer *transfer, std::string *problem,
                    FtpConnection *connection) {
    if (!OpenTransfer(remotePath, FTPLIB_FILE_READ, connection, step, meter, transfer)) {
        return FtpCutCause(connection).empty() ? Arrival::Refused : Arrival::Broken;
    }
    if (meter->total < 0) {
        OpeningReplySize(FtpLastResponse(connection->handle), &meter->total);
    }
    bool arrived = ReceiveData(transfer, fd, limit, problem);
    if (FinishDownload(connection, transfer) != 1) {
        arrived = false;
    }
    return arrived ? Arrival::Whole : Arrival::Broken;
}

// The path goes into an FTP command line as it stands: a line end in it
// would smuggle further commands to the server. False, with the cause
// recorded, for such a path.
bool Sendable(const std::string &step, const char *path) {
    if (strpbrk(path, "\r\n") != nullptr) {
        RecordCause("%s: a path with a line end cannot be sent", step.c_str());
        return false;
    }
    return true;
}

// Records why a transfer step failed: the local problem when there is one
// and the connection was not cut off, else the connection's side.
void RecordTransferFailure(FtpConnection *connection, const std::string &step, const std::string &problem) {
    if (!problem.empty() && FtpCutCause(connection).empty()) {
        RecordCause("%s: %s", step.c_str(), problem.c_str());
    } else {
        RecordFtpFailure(connection, step);
    }
}

// Whether the copy of `received` bytes in fd is proven whole: its SHA-256
// is `sha256` when one is given, else its length is `size` (-1: none named).
DownloadOutcome ProveWhole(int fd, long long received, long long size, const char *sha256,
                           std::string *problem) {
    if (sha256 != nullptr) {
        std::string digest;
        if (!FileSha256(fd, received, &digest, problem)) {
            return DownloadOutcome::Failed;
        }
        if (digest != sha256) {
            *problem = "its SHA-256 is " + digest + ", not the " + sha256 + " of its digest";
            return DownloadOutcome::Failed;
        }
        return DownloadOutcome::Whole;
    }
    if (size < 0) {
        return DownloadOutcome::Unproven;
    }
    if (received != size) {
        char text[128];
        snprintf(text, sizeof text, "%lld bytes received of the %lld the server announced", received, size);
        *problem = text;
        return DownloadOutcome::Failed;
    }
    return DownloadOutcome::Whole;
}

// The end of a download whose bytes are in the temporary file fd: keeps it
// as localPath when every byte arrived and it is proven whole, and removes
// it otherwise. Closes fd.
DownloadOutcome KeepWhenWhole(int fd, const std::string &temporary, const char *localPath, bool arrived,
                              long long received, long long size, const char *sha256, std::string *problem) {
    DownloadOutcome outcome =
        arrived ? ProveWhole(fd, received, size, sha256, problem) : DownloadOutcome::Failed;
    if (close(fd) != 0 && outcome == DownloadOutcome::Whole) {
        *problem = strerror(errno);
        outcome = DownloadOutcome::Failed;
    }
    if (outcome == DownloadOutcome::Whole && rename(temporary.c_str(), localPath) != 0) {
        *problem = std::string(localPath) + ": " + strerror(errno);
        outcome = DownloadOutcome::Failed;
    }
    if (outcome != DownloadOutcome::Whole) {
        unlink(temporary.c_str());
    }
    return outcome;
}

}  // namespace

DownloadOutcome DownloadFile(const char *localPath, const char *remotePath, const char *sha256,
                             FtpConnection *connection) {
    const std::string step = Step("RETR", remotePath);
    if (!Sendable(step, remotePath)) {
        return DownloadOutcome::Failed;
    }
    long long size = -1;
    if (!AnnouncedSize(remotePath, connection, &size)) {
        return DownloadOutcome::Failed;
    }
    std::string temporary;
    const int fd = CreatePrivateFile(localPath, &temporary);
    if (fd < 0) {
        return DownloadOutcome::Failed;
    }
    // Else the reply that opens the transfer may name the size.
    TransferMeter meter;
    meter.total = size;
    std::string problem;
    Transfer transfer;
    const bool arrived =
        ReceiveFile(remotePath, step, fd, -1, &meter, &transfer, &problem, connection) == Arrival::Whole;
    const DownloadOutcome outcome =
        KeepWhenWhole(fd, temporary, localPath, arrived, transfer.bytes, meter.total, sha256, &problem);
    if (outcome == DownloadOutcome::Failed) {
        RecordTransferFailure(connection, step, problem);
    }
    return outcome;
}

RemoteText ReadRemoteText(const char *remotePath, long long limit, FtpConnection *connection,
                          std::string *text) {
    const std::string step = Step("RETR", remotePath);
    if (!Sendable(step, remotePath)) {
        return RemoteText::Failed;
    }
    const int fd = memfd_create("meter-upgrade", MFD_CLOEXEC);
    if (fd < 0) {
        RecordCause("%s: %s", step.c_str(), strerror(errno));
        return RemoteText::Failed;
    }
    TransferMeter meter;
    std::string problem;
    Transfer transfer;
    const Arrival arrival = ReceiveFile(remotePath, step, fd, limit, &meter, &transfer, &problem, connection);
    if (arrival == Arrival::Refused && strncmp(FtpLastResponse(connection->handle), "55", 2) == 0) {
        close(fd);
        return RemoteText::Missing;
    }
    bool read = arrival == Arrival::Whole;
    if (read) {
        text->resize(static_cast<size_t>(transfer.bytes.load()));
        if (pread(fd, &(*text)[0], text->size(), 0) != static_cast<ssize_t>(text->size())) {
            problem = strerror(errno);
            read = false;
        }
    }
    close(fd);
    if (!read) {
        RecordTransferFailure(connection, step, problem);
        return RemoteText::Failed;
    }
    return RemoteText::Read;
}

int UploadFile(const UploadSource &source, const char *remotePath, FtpConnection *connection) {
    const std::string step = Step("STOR", remotePath);
    TransferMeter meter;
    meter.total = source.size;
    Transfer transfer;
    std::string problem;
    bool whole = false;
    if (OpenTransfer(remotePath, FTPLIB_FILE_WRITE, connection, step, &meter, &transfer)) {
        whole = SendData(source, &transfer, &problem);
        // Ending the data tells the server the file is complete, also after
        // a local failure; the run then fails all the same.
        if (FinishUpload(connection, &transfer) != 1) {
            whole = false;
        }
    }
    if (!whole) {
        if (!problem.empty() && FtpCutCause(connection).empty()) {
            RecordCause("%s: %s", step.c_str(), problem.c_str());
        } else {
            RecordFtpFailure(connection, step);
        }
        return 0;
    }
    return 1;
}

void DeleteRemoteFile(const char *remotePath, FtpConnection *connection) {
    BeginFtpStep(connection, FtpWait::Reply, Step("DELE", remotePath));
    FtpDelete(remotePath, connection->handle);
    EndFtpStep();
}

int RenameRemoteFile(const char *from, const char *to, FtpConnection *connection) {
    const std::string step = Step("RNFR", from) + ", " + Step("RNTO", to);
    BeginFtpStep(connection, FtpWait::Reply, step);
    const int renamed = FtpRename(from, to, connection->handle);
    EndFtpStep();
    if (renamed != 1) {
        RecordFtpFailure(connection, step);
        return 0;
    }
    return 1;
}

}  // namespace meterupgrade

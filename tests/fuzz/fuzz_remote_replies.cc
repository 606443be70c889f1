// Fuzz target: the remote-interface library's handling of what the meter
// sends. The input is the meter's side: one chunk for each request line the
// library sends, chunks separated by the byte 0x1E (ASCII record separator).
// A server on 127.0.0.1 in this process accepts the library's connections
// and answers the n-th request line (counted over every connection the
// library opens for the input) with the n-th chunk, whatever it holds. The
// library tags its n-th line n, so a chunk answers its line with the prompt
// "=>n".
//
// The server closes its sending side once every chunk is out, as soon as a
// request line it has received got no prompt with its tag in the chunks sent
// after it, or when the library has sent nothing for a quarter of a second:
// a call still waiting for its reply then reads end of file instead of
// waiting for its time-out, so each input runs fast.
//
// The calls follow a fixed sequence that reaches every reply path: the
// command-mode switch, a write of several lines, the Wizard mode, the version
// with a small and with the tool's capacity, and the Inguard upgrade.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_connection.h"
#include "remote/riduda.h"
#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/install.h"

using namespace meterupgrade;

namespace {

constexpr char kChunkSeparator = '\x1e';

// The command-mode switch as the tool writes it, and the front-panel lines
// in one text, so that the replies to a write of several lines are read too.
constexpr char kCommandMode[] = "L1\n";
constexpr char kPanelLock[] = "syst:loc\nsyst:rwl\ndisp:text \"UPGRADING...\"\n";

// Version capacities: one that most version lines overflow, and the tool's.
constexpr int kSmallVersionCapacity = 8;
constexpr int kToolVersionCapacity = 500;
// Bytes after the capacity that the library must never write.
constexpr size_t kGuardSize = 16;
constexpr char kUnwritten = '\xa5';
// See ServeMeter.
constexpr int kQuietMilliseconds = 250;

std::vector<std::string> SplitChunks(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> chunks;
    size_t start = 0;
    for (;;) {
        const size_t end = input.find(kChunkSeparator, start);
        chunks.push_back(input.substr(start, end - start));
        if (end == std::string::npos) {
            return chunks;
        }
        start = end + 1;
    }
}

// Reads the prompt lines sent, across chunks ("=>17" holds the tag 17).
class PromptLines {
public:
    // The tags of the prompt lines that `bytes` completes.
    std::vector<std::string> Feed(const std::string &bytes) {
        std::vector<std::string> tags;
        for (const char c : bytes) {
            if (c != '\n') {
                line_ += c;
                continue;
            }
            if (line_.size() > 2 && line_[1] == '>' &&
                (line_[0] == '=' || line_[0] == '?' || line_[0] == '!')) {
                tags.push_back(line_.substr(2));
            }
            line_.clear();
        }
        return tags;
    }

private:
    std::string line_;
};

// A request line the meter received, and whether a prompt with its tag has
// been sent since. A prompt sent before its request arrived does not count:
// the library takes it for a stray and discards it.
struct Request {
    std::string tag;
    bool answered = false;
};

// What the meter has received and sent for one input, over all connections.
struct Exchange {
    PromptLines prompts;
    size_t sent = 0;
    std::vector<Request> requests;
    std::string partial;  // a request line not yet complete
};

void SendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// The meter's side of one connection, until the library closes it.
void ServeMeter(int fd, const std::vector<std::string> &chunks, Exchange &exchange) {
    bool sending = true;
    exchange.partial.clear();
    char buffer[4096];
    for (;;) {
        // The library sends its next line as soon as it has its reply. Quiet
        // for this long, it waits for one that will not come: it took a
        // prompt for another request, or discarded one as a stray, in a way
        // the tags above cannot tell.
        pollfd entry{fd, POLLIN, 0};
        if (sending && poll(&entry, 1, kQuietMilliseconds) == 0) {
            shutdown(fd, SHUT_WR);
            sending = false;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (!sending) {
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                exchange.partial += buffer[i];
                continue;
            }
            const size_t blank = exchange.partial.find(' ');
            exchange.requests.push_back(
                {exchange.partial.substr(1, blank == std::string::npos ? 0 : blank - 1)});
            exchange.partial.clear();
        }
        for (; exchange.sent < exchange.requests.size() && exchange.sent < chunks.size(); ++exchange.sent) {
            SendAll(fd, chunks[exchange.sent]);
            for (const std::string &tag : exchange.prompts.Feed(chunks[exchange.sent])) {
                for (Request &request : exchange.requests) {
                    request.answered |= request.tag == tag;
                }
            }
        }
        // A request whose prompt was not sent (one of a batch, a write of
        // several lines, or one whose prompt came too early) would otherwise
        // be waited for until its time-out.
        const bool unanswered = std::any_of(exchange.requests.begin(), exchange.requests.end(),
                                            [](const Request &request) { return !request.answered; });
        if (exchange.sent == chunks.size() || unanswered) {
            shutdown(fd, SHUT_WR);
            sending = false;
        }
    }
    close(fd);
}

// The meter on 127.0.0.1, at a port the system picks. One thread serves
// every input's connection in turn, for the whole process: a thread for each
// input would make the sanitizers' bookkeeping grow without end.
class LoopbackMeter {
public:
    LoopbackMeter() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        Require(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                    listen(listener_, 1) == 0 &&
                    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) == 0,
                "the loopback server listens");
        port_ = ntohs(address.sin_port);
        std::thread([this] { Run(); }).detach();
    }

    int Port() const { return port_; }

    // The chunks to answer the next input's connections with; they must
    // stay until WaitServed returns.
    void Expect(const std::vector<std::string> *chunks) {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_ = chunks;
        exchange_ = Exchange{};
        quitting_ = false;
        served_ = false;
    }

    // Call once the library has closed its last connection: returns once
    // every connection it opened has been served.
    void WaitServed() {
        std::unique_lock<std::mutex> lock(mutex_);
        quitting_ = true;
        servedChanged_.wait(lock, [this] { return served_; });
        chunks_ = nullptr;
    }

private:
    void Run() {
        for (;;) {
            // Connections come one after the other: the library closes one
            // before it opens the next. Once it has quit, every connection it
            // opened is waiting here already.
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 10) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (quitting_ && !served_) {
                    served_ = true;
                    servedChanged_.notify_all();
                }
                continue;
            }
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            Require(fd >= 0, "the loopback server accepts the library's connection");
            // Chunks go out at once, not held back until the one before them
            // is acknowledged.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const std::vector<std::string> *chunks;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                chunks = chunks_;
            }
            Require(chunks != nullptr, "the library connects only while an input is served");
            ServeMeter(fd, *chunks, exchange_);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable servedChanged_;
    const std::vector<std::string> *chunks_ = nullptr;
    Exchange exchange_;  // used by the server thread alone while an input is served
    bool quitting_ = false;
    bool served_ = false;
};

// Asks for the version into a buffer of `capacity` bytes followed by guard
// bytes, and checks what the library may write: a zero-terminated line
// within the capacity on success, nothing on failure, never the guard.
void CheckedVersion(int capacity) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + kGuardSize, kUnwritten);
    SetReplyTimeout(settings.remoteConnection, 5);
    const int result = RemVersion(buffer.data(), capacity, settings.remoteConnection);
    const auto unwritten = [](char c) { return c == kUnwritten; };
    Require(std::all_of(buffer.begin() + capacity, buffer.end(), unwritten),
            "RemVersion writes nothing past the capacity");
    if (result == 0) {
        Require(std::all_of(buffer.begin(), buffer.end(), unwritten), "a failed RemVersion writes nothing");
        return;
    }
    const auto zero = std::find(buffer.begin(), buffer.begin() + capacity, '\0');
    Require(zero != buffer.begin() + capacity, "the version text ends within the capacity");
    Require(std::find(buffer.begin(), zero, '\n') == zero, "the version text is one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static LoopbackMeter *const meter = new LoopbackMeter;
    const std::vector<std::string> chunks = SplitChunks(data, size);
    meter->Expect(&chunks);

    RemoteConnection *connection = nullptr;
    Require(RemConnect("127.0.0.1", meter->Port(), &connection) != 0 && connection != nullptr,
            "the library connects to the loopback server");
    settings.remoteConnection = connection;

    // The results are not looked at: each call runs whatever the one before
    // it made of the connection.
    RemWrite(kCommandMode, static_cast<int>(strlen(kCommandMode)), connection);
    RemWrite(kPanelLock, static_cast<int>(strlen(kPanelLock)), connection);
    SetReplyTimeout(connection, 5);
    RemWizard(settings.wizardPassword, connection);
    CheckedVersion(kSmallVersionCapacity);
    CheckedVersion(kToolVersionCapacity);
    SetReplyTimeout(connection, 600);
    RemIgUpgrade(kMeterInguardPath, connection);

    RemQuit(connection);
    settings.remoteConnection = nullptr;
    meter->WaitServed();
    return 0;
}

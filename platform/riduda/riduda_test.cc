// Tests of libriduda against a scripted meter on the loopback interface.

#include "remote/riduda.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One turn of the scripted meter: once the client has sent one more line
// (or at once when `unasked`), wait `delay`, send `reply`, and close the
// connection when `closeAfter`.
struct Step {
    std::string reply;
    std::chrono::milliseconds delay{0};
    bool closeAfter = false;
    bool unasked = false;
};

// Longest any wait of the server may take; it then gives up by itself.
constexpr auto kServerPatience = 15s;

// A meter stand-in on the loopback interface. It accepts one connection,
// answers each line it receives with the next step of its script, and records
// every byte it receives until the client closes the connection.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> script, int family = AF_INET)
        : script_(std::move(script)) {
        listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            return;
        }
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            size = sizeof *v6;
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *v4;
        }
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }

    // Returns once every step has been sent (or the server gave up).
    void waitForScript() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return scriptDone_; });
    }

    // Every byte received. Call once the client has closed its connection.
    std::string received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    void run() {
        const int fd = acceptOne();
        bool open = fd >= 0;
        size_t linesAnswered = 0;
        for (const Step &step : script_) {
            if (!open || (!step.unasked && !readUntilLines(fd, ++linesAnswered))) {
                break;
            }
            std::this_thread::sleep_for(step.delay);
            sendAll(fd, step.reply);
            if (step.closeAfter) {
                close(fd);
                open = false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scriptDone_ = true;
        }
        done_.notify_all();
        if (open) {
            readUntilLines(fd, SIZE_MAX);  // records the rest until the client closes
            close(fd);
        }
    }

    int acceptOne() {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kServerPatience).count())) != 1) {
            return -1;
        }
        return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Reads until `lines` line ends have arrived in all; false when the
    // client closed the connection or went quiet for too long.
    bool readUntilLines(int fd, size_t lines) {
        char chunk[65536];
        while (linesSeen_ < lines) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kServerPatience).count())) != 1) {
                return false;
            }
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            received_.append(chunk, static_cast<size_t>(got));
            linesSeen_ += static_cast<size_t>(std::count(chunk, chunk + got, '\n'));
        }
        return true;
    }

    static void sendAll(int fd, const std::string &bytes) {
        size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            offset += static_cast<size_t>(sent);
        }
    }

    std::vector<Step> script_;
    int listener_ = -1;
    int port_ = 0;
    std::string received_;
    size_t linesSeen_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    bool scriptDone_ = false;
    std::thread thread_;
};

// A scripted server with one library connection to it.
struct Session {
    explicit Session(std::vector<Step> script, int family = AF_INET, const char *host = "127.0.0.1")
        : server(std::move(script), family) {
        if (server.listening()) {
            RemConnect(host, server.port(), &connection);
        }
    }
    ~Session() {
        if (connection != nullptr) {
            RemQuit(connection);
        }
    }

    // Closes the connection and returns every byte the server received.
    std::string finish() {
        RemQuit(connection);
        connection = nullptr;
        return server.received();
    }

    ScriptedServer server;
    RemoteConnection *connection = nullptr;
};

using Call = std::function<int(RemoteConnection *)>;

int version(RemoteConnection *connection) {
    char buffer[256];
    return RemVersion(buffer, sizeof buffer, connection);
}

std::string lines(int count, const std::string &line) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line + "\n";
    }
    return text;
}

// A follow-up request that the scripted meter accepts; it succeeds only on a
// connection that is still in step.
const char kFollowUpWire[] = "WIZARD next\n";
int followUp(RemoteConnection *connection) {
    return RemWizard("next", connection);
}

TEST(RemInit, ReturnsOne) {
    EXPECT_EQ(RemInit(), 1);
}

TEST(Requests, SendTheirLineAndReportThePrompt) {
    const std::string longPath(4096 - strlen("IGUPGRADE "), 'p');
    struct Case {
        const char *name;
        Call call;
        std::string wire;
        std::string reply;
        int expected;
    };
    const Case cases[] = {
        {"wizard accepted", [](RemoteConnection *c) { return RemWizard("secret", c); },
         "WIZARD secret\n", "=>\n", 1},
        {"wizard refused", [](RemoteConnection *c) { return RemWizard("secret", c); },
         "WIZARD secret\n", "?>\n", 0},
        {"wizard with blank and CR LF reply", [](RemoteConnection *c) { return RemWizard("two words", c); },
         "WIZARD two words\n", "=>\r\n", 1},
        {"wizard after 64 data lines", [](RemoteConnection *c) { return RemWizard("secret", c); },
         "WIZARD secret\n", lines(64, "note") + "=>\n", 1},
        {"upgrade accepted", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "programming\n=>\n", 1},
        {"upgrade refused", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "?>\n", 0},
        {"upgrade failed", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "!>\n", 0},
        {"upgrade line at the length limit", [&](RemoteConnection *c) { return RemIgUpgrade(longPath.c_str(), c); },
         "IGUPGRADE " + longPath + "\n", "=>\n", 1},
        {"version accepted", version, "VERSION?\n", "U69 Meter\n=>\n", 1},
        {"version refused", version, "VERSION?\n", "?>\n", 0},
        {"version failed", version, "VERSION?\n", "!>\n", 0},
        {"version without data line", version, "VERSION?\n", "=>\n", 0},
        {"version with two data lines", version, "VERSION?\n", "a\nb\n=>\n", 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{test.reply}, {"=>\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(test.call(session.connection), test.expected);
        EXPECT_EQ(followUp(session.connection), 1);
        EXPECT_EQ(session.finish(), test.wire + kFollowUpWire);
    }
}

TEST(RemVersion, CopiesTheLineOnlyWhenItFits) {
    const std::string longest(4096, 'v');
    struct Case {
        const char *name;
        std::string reply;
        int capacity;
        int expected;
        std::string text;
    };
    const Case cases[] = {
        {"typical", "U69 Meter, SN 58310042, Inguard 1.12, Outguard 3.07\n=>\n", 256, 1,
         "U69 Meter, SN 58310042, Inguard 1.12, Outguard 3.07"},
        {"CR LF line ends", "abc\r\n=>\r\n", 256, 1, "abc"},
        {"inner CR kept", "a\rb\n=>\n", 256, 1, "a\rb"},
        {"fits exactly", "abc\n=>\n", 4, 1, "abc"},
        {"one byte too long", "abcd\n=>\n", 4, 0, ""},
        {"empty line", "\n=>\n", 1, 1, ""},
        {"longest line", longest + "\n=>\n", 4097, 1, longest},
        {"longest line one byte short", longest + "\n=>\n", 4096, 0, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{test.reply}, {"=>\n"}});
        ASSERT_NE(session.connection, nullptr);
        const size_t slack = 16;
        std::vector<char> buffer(static_cast<size_t>(test.capacity) + slack, '#');
        EXPECT_EQ(RemVersion(buffer.data(), test.capacity, session.connection), test.expected);
        // On success the text and its zero, and nothing after; on failure nothing.
        const size_t written = test.expected == 1 ? test.text.size() + 1 : 0;
        if (test.expected == 1) {
            EXPECT_EQ(std::string(buffer.data()), test.text);
        }
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(written), buffer.end(),
                                [](char ch) { return ch == '#'; }));
        EXPECT_EQ(followUp(session.connection), 1);
        EXPECT_EQ(session.finish(), std::string("VERSION?\n") + kFollowUpWire);
    }
}

TEST(Requests, BadArgumentsFailWithoutSending) {
    static char buffer[64];
    const std::string tooLongPath(4096 - strlen("IGUPGRADE ") + 1, 'p');
    struct Case {
        const char *name;
        Call call;
    };
    const Case cases[] = {
        {"null password", [](RemoteConnection *c) { return RemWizard(nullptr, c); }},
        {"password with LF", [](RemoteConnection *c) { return RemWizard("a\nb", c); }},
        {"password with CR", [](RemoteConnection *c) { return RemWizard("a\rb", c); }},
        {"null path", [](RemoteConnection *c) { return RemIgUpgrade(nullptr, c); }},
        {"path with LF", [](RemoteConnection *c) { return RemIgUpgrade("/a\n", c); }},
        {"line over the limit", [&](RemoteConnection *c) { return RemIgUpgrade(tooLongPath.c_str(), c); }},
        {"null version buffer", [](RemoteConnection *c) { return RemVersion(nullptr, 64, c); }},
        {"zero capacity", [](RemoteConnection *c) { return RemVersion(buffer, 0, c); }},
        {"negative capacity", [](RemoteConnection *c) { return RemVersion(buffer, -1, c); }},
        {"null text", [](RemoteConnection *c) { return RemWrite(nullptr, 3, c); }},
        {"negative length", [](RemoteConnection *c) { return RemWrite("L1\n", -1, c); }},
        {"text with NUL", [](RemoteConnection *c) { return RemWrite("L\0001\n", 4, c); }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{"=>\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(test.call(session.connection), 0);
        EXPECT_EQ(followUp(session.connection), 1);
        EXPECT_EQ(session.finish(), kFollowUpWire);
    }
}

TEST(Requests, NullConnectionFails) {
    char buffer[8];
    EXPECT_EQ(RemWrite("L1\n", 3, nullptr), 0);
    EXPECT_EQ(RemWizard("x", nullptr), 0);
    EXPECT_EQ(RemVersion(buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(RemIgUpgrade("/x", nullptr), 0);
    EXPECT_EQ(RemQuit(nullptr), 0);
}

// Replies that break the framing, end early or come with extra bytes leave
// the connection out of step: later calls fail without sending.
TEST(Faults, BrokenRepliesPutTheConnectionOutOfStep) {
    struct Case {
        const char *name;
        Call call;
        std::string wire;
        std::vector<Step> script;
        int expected;
    };
    const auto wizard = [](RemoteConnection *c) { return RemWizard("secret", c); };
    const Case cases[] = {
        {"NUL byte", version, "VERSION?\n", {{std::string("U69\0x\n=>\n", 9)}}, 0},
        {"line over 4096 bytes", version, "VERSION?\n", {{std::string(4097, 'v') + "\n=>\n"}}, 0},
        {"endless line", version, "VERSION?\n", {{std::string(10000, 'v')}}, 0},
        {"65 data lines", wizard, "WIZARD secret\n", {{lines(65, "note") + "=>\n"}}, 0},
        {"unknown prompt", wizard, "WIZARD secret\n", {{"=>>\n"}}, 0},
        {"prompt with text", wizard, "WIZARD secret\n", {{"?> no\n"}}, 0},
        {"cut off by close", version, "VERSION?\n", {{"U69 Me", 0ms, true}}, 0},
        {"closed without reply", wizard, "WIZARD secret\n", {{"", 0ms, true}}, 0},
        {"write answered by close", [](RemoteConnection *c) { return RemWrite("L1\n", 3, c); },
         "L1\n", {{"", 0ms, true}}, 0},
        // In the cases below the reply itself is sound, but what follows is
        // not: the meter closes, or sends what nobody asked for.
        {"closed after the reply", wizard, "WIZARD secret\n", {{"=>\n", 0ms, true}}, 1},
        {"bytes after the prompt", wizard, "WIZARD secret\n", {{"=>\n=>\n"}}, 1},
        {"bytes after the call", wizard, "WIZARD secret\n", {{"=>\n"}, {"=>\n", 100ms, false, true}}, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session(test.script);
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(test.call(session.connection), test.expected);
        session.server.waitForScript();
        std::this_thread::sleep_for(20ms);  // lets the last bytes reach the client
        EXPECT_EQ(followUp(session.connection), 0);
        EXPECT_EQ(RemWrite("L1\n", 3, session.connection), 0);
        EXPECT_EQ(session.finish(), test.wire);
    }
}

TEST(Faults, LateReplyTimesOutAndIsNeverTakenForALaterAnswer) {
    Session session({{"U69\n=>\n", 3000ms}});
    ASSERT_NE(session.connection, nullptr);
    session.connection->replyTimeout = 1;
    session.connection->requestFlag = 1;
    char buffer[64] = "untouched";
    const auto start = Clock::now();
    EXPECT_EQ(RemVersion(buffer, sizeof buffer, session.connection), 0);
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(session.connection->requestFlag, 0);
    EXPECT_STREQ(buffer, "untouched");

    session.server.waitForScript();
    std::this_thread::sleep_for(20ms);  // lets the late reply reach the client
    EXPECT_EQ(RemVersion(buffer, sizeof buffer, session.connection), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(session.finish(), "VERSION?\n");
}

TEST(Faults, ReplyTimeoutIsReadOnlyWithTheFlag) {
    Session session({{"=>\n", 1500ms}, {"=>\n"}});
    ASSERT_NE(session.connection, nullptr);
    session.connection->replyTimeout = 1;
    session.connection->requestFlag = 0;
    EXPECT_EQ(RemWizard("secret", session.connection), 1);

    session.connection->requestFlag = 1;
    EXPECT_EQ(RemIgUpgrade("/flash/ig.bin", session.connection), 1);
    EXPECT_EQ(session.connection->requestFlag, 0);
    EXPECT_EQ(session.finish(), "WIZARD secret\nIGUPGRADE /flash/ig.bin\n");
}

TEST(RemWrite, SendsTheTextAndReadsOneReplyPerLine) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<Step> replies;
        int expected;
        std::string wire;
    };
    const Case cases[] = {
        {"two lines", "L1\nsyst:rwl\n", {{"=>\n"}, {"=>\n"}}, 1, "L1\nsyst:rwl\n"},
        {"second line refused", "L1\nbogus\n", {{"=>\n"}, {"?>\n"}}, 0, "L1\nbogus\n"},
        {"first line failed", "L1\nL0\n", {{"!>\n"}, {"=>\n"}}, 0, "L1\nL0\n"},
        {"data lines before the prompt", "VERSION?\n", {{"U69\n=>\n"}}, 1, "VERSION?\n"},
        {"CR LF sent as given", "disp:text \"hi\"\r\n", {{"=>\r\n"}}, 1, "disp:text \"hi\"\r\n"},
        {"nothing to send", "", {}, 1, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Step> script = test.replies;
        script.push_back({"=>\n"});
        Session session(script);
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(RemWrite(test.text.data(), static_cast<int>(test.text.size()), session.connection),
                  test.expected);
        EXPECT_EQ(followUp(session.connection), 1);
        EXPECT_EQ(session.finish(), test.wire + kFollowUpWire);
    }
}

TEST(RemWrite, SendsExactlyLengthBytes) {
    Session session({{"=>\n"}, {"=>\n"}});
    ASSERT_NE(session.connection, nullptr);
    EXPECT_EQ(RemWrite("L1\nsyst:loc\n", 3, session.connection), 1);
    // A line split over two writes is answered once it is complete.
    EXPECT_EQ(RemWrite("syst", 4, session.connection), 1);
    EXPECT_EQ(RemWrite(":loc\n", 5, session.connection), 1);
    EXPECT_EQ(session.finish(), "L1\nsyst:loc\n");
}

TEST(RemWrite, SendsALargeTextWhole) {
    std::string text(4 << 20, 'x');
    text.back() = '\n';
    Session session({{"?>\n"}});
    ASSERT_NE(session.connection, nullptr);
    EXPECT_EQ(RemWrite(text.data(), static_cast<int>(text.size()), session.connection), 0);
    EXPECT_EQ(session.finish(), text);
}

// An IPv4 loopback port held by a socket of ours. Unless it listens, the
// socket is only bound: connecting to the port is refused, and no other
// program can take the port meanwhile.
class HeldPort {
public:
    explicit HeldPort(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
            (!listening || listen(fd_, 4) == 0) &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RemConnect, BadArgumentsStoreNothing) {
    const HeldPort listener(true);
    ASSERT_NE(listener.port(), 0);
    struct Case {
        const char *name;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"null host", nullptr, listener.port()},
        {"port zero", "127.0.0.1", 0},
        {"negative port", "127.0.0.1", -1},
        // Cut to 16 bits this would be the listening port.
        {"port over 65535", "127.0.0.1", 65536 + listener.port()},
    };
    auto *const sentinel = reinterpret_cast<RemoteConnection *>(0x1);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        RemoteConnection *connection = sentinel;
        EXPECT_EQ(RemConnect(test.host, test.port, &connection), 0);
        EXPECT_EQ(connection, sentinel);
    }
    EXPECT_EQ(RemConnect("127.0.0.1", listener.port(), nullptr), 0);
}

TEST(RemConnect, FailsWhereNobodyListens) {
    const HeldPort bound(false);
    ASSERT_NE(bound.port(), 0);
    auto *const sentinel = reinterpret_cast<RemoteConnection *>(0x1);
    RemoteConnection *connection = sentinel;
    EXPECT_EQ(RemConnect("127.0.0.1", bound.port(), &connection), 0);
    EXPECT_EQ(connection, sentinel);
}

TEST(RemConnect, ReachesTheMeterByNameAndByAddress) {
    struct Case {
        const char *host;
        int family;
    };
    const Case cases[] = {{"localhost", AF_INET}, {"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.host);
        Session session({{"=>\n"}}, test.family, test.host);
        if (!session.server.listening()) {
            ASSERT_EQ(test.family, AF_INET6);
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(session.connection->requestFlag, 0);
        EXPECT_EQ(followUp(session.connection), 1);
        EXPECT_EQ(session.finish(), kFollowUpWire);
    }
}

TEST(Connections, WorkSideBySideFromTheirOwnThreads) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 20;
    std::vector<std::thread> threads;
    int succeeded[kThreads] = {};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &succeeded] {
            const std::string text = "meter " + std::to_string(t);
            std::vector<Step> script(kRequests, Step{text + "\n=>\n"});
            Session session(script);
            if (session.connection == nullptr) {
                return;
            }
            for (int i = 0; i < kRequests; ++i) {
                char buffer[32] = "";
                if (RemVersion(buffer, sizeof buffer, session.connection) == 1 && text == buffer) {
                    ++succeeded[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(succeeded[t], kRequests) << "connection " << t;
    }
}

}  // namespace

// Tests of libriduda against a scripted meter on the loopback interface.

#include "remote/riduda.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// (or at once when `unasked`), send `early`, wait `delay`, send `reply`, and
// close the connection when `closeAfter`. An "@" in `early` or `reply` stands
// for the tag of the line answered.
struct Step {
    Step(std::string reply, std::chrono::milliseconds delay = 0ms, bool closeAfter = false,
         bool unasked = false, std::string early = "")
        : reply(std::move(reply)),
          delay(delay),
          closeAfter(closeAfter),
          unasked(unasked),
          early(std::move(early)) {}
    std::string reply;
    std::chrono::milliseconds delay;
    bool closeAfter;
    bool unasked;
    std::string early;
};

// Longest any wait of the server may take; it then gives up by itself.
constexpr auto kServerPatience = 15s;

// The library's waits are scaled down tenfold (read once, at its first wait).
const bool kScaled = setenv("METER_UPGRADE_TIME_SCALE", "0.1", 1) == 0;

// A meter stand-in on the loopback interface. It answers each line it
// receives with the next step of its script; when the client closes the
// connection, it goes on with the client's next connection. It records every
// byte received, connection by connection, and stops listening once the
// script is over, so that later connections are refused.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> script, int family = AF_INET) : script_(std::move(script)) {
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
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        thread_ = std::thread([this] { Run(); });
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

    bool Listening() const { return port_ != 0; }
    int Port() const { return port_; }

    // Returns once every step has been sent (or the server gave up).
    void WaitForScript() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return scriptDone_; });
    }

    // Returns once the first `count` steps have been sent (or the server
    // gave up).
    void WaitForSteps(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this, count] { return scriptDone_ || stepsDone_ >= count; });
    }

    // Every byte received, one string per connection. Call once the client
    // has closed its connection.
    std::vector<std::string> Received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    void Run() {
        int fd = -1;
        std::string tag;
        for (const Step &step : script_) {
            if (!step.unasked && !NextLine(&fd, &tag)) {
                break;
            }
            if (fd < 0) {
                break;
            }
            SendAll(fd, WithTag(step.early, tag));
            std::this_thread::sleep_for(step.delay);
            SendAll(fd, WithTag(step.reply, tag));
            if (step.closeAfter) {
                close(fd);
                fd = -1;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stepsDone_;
            }
            done_.notify_all();
        }
        close(listener_);
        listener_ = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scriptDone_ = true;
        }
        done_.notify_all();
        if (fd >= 0) {
            while (ReadMore(fd)) {
            }  // records the rest until the client closes
            close(fd);
        }
    }

    static std::string WithTag(std::string text, const std::string &tag) {
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + tag.size())) {
            text.replace(at, 1, tag);
        }
        return text;
    }

    // Waits for the next line, on this connection or, once the client has
    // closed it, on the client's next one; stores the line's tag. False when
    // the client went away or quiet for too long.
    bool NextLine(int *fd, std::string *tag) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                const size_t blank = line.find(' ');
                *tag = line[0] == '#' && blank != std::string::npos ? line.substr(1, blank - 1) : "";
                return true;
            }
            if (*fd >= 0 && ReadMore(*fd)) {
                continue;
            }
            if (*fd >= 0) {
                close(*fd);
            }
            pending_.clear();
            *fd = AcceptOne();
            if (*fd < 0) {
                return false;
            }
        }
    }

    int AcceptOne() {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kServerPatience).count())) != 1) {
            return -1;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            received_.emplace_back();
        }
        return fd;
    }

    // Records what arrives next; false when the client closed the
    // connection or went quiet for too long.
    bool ReadMore(int fd) {
        char chunk[65536];
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kServerPatience).count())) != 1) {
            return false;
        }
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        received_.back().append(chunk, static_cast<size_t>(got));
        pending_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    static void SendAll(int fd, const std::string &bytes) {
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
    std::vector<std::string> received_;
    std::string pending_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool scriptDone_ = false;
    size_t stepsDone_ = 0;
    std::thread thread_;
};

// A scripted server with one library connection to it.
struct Session {
    explicit Session(std::vector<Step> script, int family = AF_INET, const char *host = "127.0.0.1")
        : server(std::move(script), family) {
        if (server.Listening()) {
            RemConnect(host, server.Port(), &connection);
        }
    }
    ~Session() {
        if (connection != nullptr) {
            RemQuit(connection);
        }
    }

    // Closes the connection and returns every byte the server received, one
    // string per connection.
    std::vector<std::string> Finish() {
        RemQuit(connection);
        connection = nullptr;
        return server.Received();
    }

    ScriptedServer server;
    RemoteConnection *connection = nullptr;
};

using Wire = std::vector<std::string>;

using Call = std::function<int(RemoteConnection *)>;

int Version(RemoteConnection *connection) {
    char buffer[256];
    return RemVersion(buffer, sizeof buffer, connection);
}

int Wizard(RemoteConnection *connection) {
    return RemWizard("secret", connection);
}

int Write(const std::string &text, RemoteConnection *connection) {
    return RemWrite(text.data(), static_cast<int>(text.size()), connection);
}

std::string Lines(int count, const std::string &line) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line + "\n";
    }
    return text;
}

// A follow-up request that the scripted meter accepts; it succeeds only when
// its own prompt comes back.
int FollowUp(RemoteConnection *connection) {
    return RemWizard("next", connection);
}

TEST(RemInit, ReturnsOne) {
    EXPECT_EQ(RemInit(), 1);
}

TEST(Requests, SendTheirTaggedLineAndReportThePrompt) {
    const std::string longPath(4096 - strlen("IGUPGRADE "), 'p');
    struct Case {
        const char *name;
        Call call;
        std::string wire;
        std::string reply;
        int expected;
    };
    const Case cases[] = {
        {"wizard accepted", Wizard, "WIZARD secret\n", "=>@\n", 1},
        {"wizard refused", Wizard, "WIZARD secret\n", "?>@\n", 0},
        {"wizard with blank and CR LF reply", [](RemoteConnection *c) { return RemWizard("two words", c); },
         "WIZARD two words\n", "=>@\r\n", 1},
        {"wizard after 64 data lines", Wizard, "WIZARD secret\n", Lines(64, "note") + "=>@\n", 1},
        {"upgrade accepted", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "programming\n=>@\n", 1},
        {"upgrade refused", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "?>@\n", 0},
        {"upgrade failed", [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); },
         "IGUPGRADE /flash/ig.bin\n", "!>@\n", 0},
        {"upgrade line at the length limit",
         [&](RemoteConnection *c) { return RemIgUpgrade(longPath.c_str(), c); },
         "IGUPGRADE " + longPath + "\n", "=>@\n", 1},
        {"version accepted", Version, "VERSION?\n", "U69 Meter\n=>@\n", 1},
        {"version refused", Version, "VERSION?\n", "?>@\n", 0},
        {"version failed", Version, "VERSION?\n", "!>@\n", 0},
        {"version without data line", Version, "VERSION?\n", "=>@\n", 0},
        {"version with two data lines", Version, "VERSION?\n", "a\nb\n=>@\n", 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{test.reply}, {"=>@\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(test.call(session.connection), test.expected);
        // Answered, whether accepted or not: the session stays in step.
        EXPECT_EQ(RemReplyLost(session.connection), 0);
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), Wire{"#1 " + test.wire + "#2 WIZARD next\n"});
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
        {"typical", "U69 Meter, SN 58310042, Inguard 1.12, Outguard 3.07\n=>@\n", 256, 1,
         "U69 Meter, SN 58310042, Inguard 1.12, Outguard 3.07"},
        {"CR LF line ends", "abc\r\n=>@\r\n", 256, 1, "abc"},
        {"inner CR kept", "a\rb\n=>@\n", 256, 1, "a\rb"},
        {"fits exactly", "abc\n=>@\n", 4, 1, "abc"},
        {"one byte too long", "abcd\n=>@\n", 4, 0, ""},
        {"empty line", "\n=>@\n", 1, 1, ""},
        {"longest line", longest + "\n=>@\n", 4097, 1, longest},
        {"longest line one byte short", longest + "\n=>@\n", 4096, 0, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{test.reply}, {"=>@\n"}});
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
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), Wire{"#1 VERSION?\n#2 WIZARD next\n"});
    }
}

TEST(Requests, BadArgumentsFailWithoutSending) {
    static char buffer[64];
    const std::string tooLongPath(4096 - strlen("IGUPGRADE ") + 1, 'p');
    const std::string tooLongLine(4097, 'x');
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
        {"written line over the limit",
         [&](RemoteConnection *c) { return Write("L1\n" + tooLongLine + "\n", c); }},
        {"open line over the limit", [&](RemoteConnection *c) { return Write(tooLongLine + "\r", c); }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{"=>@\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(test.call(session.connection), 0);
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), Wire{"#1 WIZARD next\n"});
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

// Only the prompt that repeats the request's tag answers it. Stray prompts,
// duplicated ones and replies to other lines are passed over, with their data
// lines, on the same connection.
TEST(Tags, OnlyThePromptWithTheRequestsTagAnswersIt) {
    struct Case {
        const char *name;
        Step step;
        int expected;
        std::string version;
    };
    const Case cases[] = {
        {"untagged stray prompt first", {"U69\n=>@\n", 50ms, false, false, "=>\n"}, 1, "U69"},
        {"prompt of an earlier line first", {"U69\n=>@\n", 50ms, false, false, "old\n=>1\n"}, 1, "U69"},
        {"another tag ends another reply", {"?>@\n", 50ms, false, false, "U69\n=>12\n"}, 0, ""},
        {"prompt with more after the tag",
         {"U69\n=>@\n", 0ms, false, false, "x\n=>@0\n?> no\n=>>\n"},
         1,
         "U69"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{"=>@\n"}, test.step, {"=>@\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(Wizard(session.connection), 1);
        char buffer[64] = "";
        EXPECT_EQ(RemVersion(buffer, sizeof buffer, session.connection), test.expected);
        EXPECT_STREQ(buffer, test.version.c_str());
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), Wire{"#1 WIZARD secret\n#2 VERSION?\n#3 WIZARD next\n"});
    }
}

// A meter that sends one unasked prompt after its version reply and answers
// the next line late: every later request still gets its own answer, and a
// failed Inguard programming is never taken for a success.
TEST(Tags, AStrayPromptNeverShiftsLaterReplies) {
    for (const bool strayArrivesEarly : {true, false}) {
        SCOPED_TRACE(strayArrivesEarly ? "stray before the next request" : "stray while it waits");
        std::vector<Step> script = {{"U69\n=>@\n"}};
        if (strayArrivesEarly) {
            script.push_back({"=>\n", 0ms, false, true});
            script.push_back({"?>@\n", 100ms});
        } else {
            script.push_back({"?>@\n", 100ms, false, false, "=>\n"});
        }
        script.push_back({"!>@\n", 100ms, false, false, "=>\n"});
        Session session(script);
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(Version(session.connection), 1);
        session.server.WaitForSteps(script.size() - 2);
        EXPECT_EQ(Write("disp:text \"UPGRADING...\"\n", session.connection), 0);
        EXPECT_EQ(RemIgUpgrade("/flash/ig.bin", session.connection), 0);
        EXPECT_EQ(session.Finish(),
                  Wire{"#1 VERSION?\n#2 disp:text \"UPGRADING...\"\n#3 IGUPGRADE /flash/ig.bin\n"});
    }
}

// After a time-out, a broken reply or a closed connection, the next call
// opens a fresh connection, re-enters the command mode and the Wizard mode
// there and sends its request after them; the replies to the re-entering
// lines are passed over.
TEST(Recovery, TheNextRequestGoesOutOnAFreshConnection) {
    struct Case {
        const char *name;
        Step broken;
        int expected;
    };
    const Case cases[] = {
        {"no reply in time", {"U69\n=>@\n", 1500ms}, 0},
        {"NUL byte", {std::string("U69\0x\n=>@\n", 10)}, 0},
        {"line over 4108 bytes", {std::string(4109, 'v') + "\n=>@\n"}, 0},
        {"endless line", {std::string(10000, 'v')}, 0},
        {"trickle past the time-out", {"U", 0ms, false, false, ""}, 0},
        {"65 data lines", {Lines(65, "note") + "=>@\n"}, 0},
        {"cut off by close", {"U69 Me", 0ms, true}, 0},
        {"closed without reply", {"", 0ms, true}, 0},
        {"closed after the reply", {"U69\n=>@\n", 0ms, true}, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session({{"=>@\n"}, {"=>@\n"}, test.broken, {"=>@\n"}, {"=>@\n"}, {"=>@\n"}});
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(Write("L1\n", session.connection), 1);
        EXPECT_EQ(Wizard(session.connection), 1);
        session.connection->requestFlag = 1;
        session.connection->replyTimeout = 5;
        EXPECT_EQ(Version(session.connection), test.expected);
        EXPECT_EQ(RemReplyLost(session.connection), test.expected == 0 ? 1 : 0);
        session.server.WaitForSteps(3);  // a close has reached the library
        EXPECT_EQ(RemIgUpgrade("/flash/ig.bin", session.connection), 1);
        EXPECT_EQ(RemReplyLost(session.connection), 0);
        EXPECT_EQ(session.Finish(), (Wire{"#1 L1\n#2 WIZARD secret\n#3 VERSION?\n",
                                          "#4 L1\n#5 WIZARD secret\n#6 IGUPGRADE /flash/ig.bin\n"}));
    }
}

// A fresh connection re-enters only what the session had entered: the
// command mode once an L1 line went out (answered or not, until an L0 line),
// the Wizard mode once the meter accepted it. Here the version request is
// always cut off by a close, and the follow-up goes out on a fresh connection.
TEST(Recovery, ReentersOnlyTheModesEntered) {
    const Step ok{"=>@\n"};
    const Step closed{"", 0ms, true};
    struct Case {
        const char *name;
        std::vector<std::string> before;  // lines written, or "WIZARD" for RemWizard
        std::vector<Step> script;
        Wire wire;
    };
    const Case cases[] = {
        {"nothing entered", {}, {closed, ok}, {"#1 VERSION?\n", "#2 WIZARD next\n"}},
        {"Wizard refused",
         {"L1\n", "WIZARD"},
         {ok, {"?>@\n"}, closed, ok, ok},
         {"#1 L1\n#2 WIZARD secret\n#3 VERSION?\n", "#4 L1\n#5 WIZARD next\n"}},
        {"command mode left again",
         {"L1\n", "WIZARD", "L0\n"},
         {ok, ok, ok, closed, ok},
         {"#1 L1\n#2 WIZARD secret\n#3 L0\n#4 VERSION?\n", "#5 WIZARD next\n"}},
        {"command mode and Wizard",
         {"l1\r\n", "WIZARD"},
         {ok, ok, closed, ok, ok, ok},
         {"#1 l1\r\n#2 WIZARD secret\n#3 VERSION?\n", "#4 L1\n#5 WIZARD secret\n#6 WIZARD next\n"}},
        {"command mode unanswered",
         {"L1\n"},
         {{""}, ok, closed, ok, ok},
         {"#1 L1\n", "#2 L1\n#3 VERSION?\n", "#4 L1\n#5 WIZARD next\n"}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Session session(test.script);
        ASSERT_NE(session.connection, nullptr);
        for (const std::string &line : test.before) {
            if (line == "WIZARD") {
                Wizard(session.connection);
            } else {
                Write(line, session.connection);
            }
        }
        EXPECT_EQ(Version(session.connection), 0);
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), test.wire);
    }
}

TEST(Recovery, AMeterThatCannotBeReachedGetsNothing) {
    Session session({{"=>@\n"}, {"", 0ms, true}});
    ASSERT_NE(session.connection, nullptr);
    EXPECT_EQ(Write("L1\n", session.connection), 1);
    EXPECT_EQ(Write("syst:rwl\n", session.connection), 0);
    session.server.WaitForScript();  // the meter no longer listens
    EXPECT_EQ(Write("syst:loc\n", session.connection), 0);
    EXPECT_EQ(FollowUp(session.connection), 0);
    EXPECT_EQ(session.Finish(), Wire{"#1 L1\n#2 syst:rwl\n"});
}

TEST(Recovery, ALateReplyIsNeverTakenForALaterAnswer) {
    Session session({{"U69\n=>@\n", 1000ms}, {"?>@\n", 0ms, false, false, "U69\n=>1\n"}});
    ASSERT_NE(session.connection, nullptr);
    session.connection->replyTimeout = 1;
    session.connection->requestFlag = 1;
    char buffer[64] = "untouched";
    EXPECT_EQ(RemVersion(buffer, sizeof buffer, session.connection), 0);
    EXPECT_EQ(session.connection->requestFlag, 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(FollowUp(session.connection), 0);
    EXPECT_EQ(session.Finish(), (Wire{"#1 VERSION?\n", "#2 WIZARD next\n"}));
}

// The reply time-out holds for one request, and only with the flag set;
// every wait is scaled by METER_UPGRADE_TIME_SCALE (0.1 here): a reply after
// 1.5 s misses a 10-second wait.
TEST(Timeouts, ReplyTimeoutIsReadOnlyWithTheFlagAndScaled) {
    ASSERT_TRUE(kScaled);
    Session session({{"=>@\n", 500ms}, {"=>@\n", 1500ms}, {"=>@\n"}, {"=>@\n"}});
    ASSERT_NE(session.connection, nullptr);
    session.connection->replyTimeout = 1;
    session.connection->requestFlag = 0;
    EXPECT_EQ(Wizard(session.connection), 1);

    session.connection->replyTimeout = 10;
    session.connection->requestFlag = 1;
    EXPECT_EQ(RemIgUpgrade("/flash/ig.bin", session.connection), 0);
    EXPECT_EQ(session.connection->requestFlag, 0);
    EXPECT_EQ(FollowUp(session.connection), 1);
    EXPECT_EQ(session.Finish(),
              (Wire{"#1 WIZARD secret\n#2 IGUPGRADE /flash/ig.bin\n", "#3 WIZARD secret\n#4 WIZARD next\n"}));
}

TEST(RemWrite, SendsEachLineTaggedAndReadsOneReplyPerLine) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<Step> replies;
        int expected;
        std::string wire;
    };
    const Case cases[] = {
        {"two lines", "L1\nsyst:rwl\n", {{"=>@\n"}, {"=>@\n"}}, 1, "#1 L1\n#2 syst:rwl\n"},
        {"second line refused", "L1\nbogus\n", {{"=>@\n"}, {"?>@\n"}}, 0, "#1 L1\n#2 bogus\n"},
        {"first line failed", "L1\nL0\n", {{"!>@\n"}, {"=>@\n"}}, 0, "#1 L1\n#2 L0\n"},
        {"data lines before the prompt", "VERSION?\n", {{"U69\n=>@\n"}}, 1, "#1 VERSION?\n"},
        {"CR LF sent as given", "disp:text \"hi\"\r\n", {{"=>@\r\n"}}, 1, "#1 disp:text \"hi\"\r\n"},
        {"longest line",
         std::string(4096, 'x') + "\r\n",
         {{"?>@\n"}},
         0,
         "#1 " + std::string(4096, 'x') + "\r\n"},
        {"nothing to send", "", {}, 1, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Step> script = test.replies;
        script.push_back({"=>@\n"});
        Session session(script);
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(Write(test.text, session.connection), test.expected);
        EXPECT_EQ(FollowUp(session.connection), 1);
        const int tag = static_cast<int>(std::count(test.wire.begin(), test.wire.end(), '\n')) + 1;
        EXPECT_EQ(session.Finish(), Wire{test.wire + "#" + std::to_string(tag) + " WIZARD next\n"});
    }
}

TEST(RemWrite, SendsExactlyLengthBytesAndAnOpenLineOnceItIsComplete) {
    Session session({{"=>@\n"}, {"=>@\n"}});
    ASSERT_NE(session.connection, nullptr);
    EXPECT_EQ(RemWrite("L1\nsyst:loc\n", 3, session.connection), 1);
    // A line split over two writes goes out once it is complete.
    EXPECT_EQ(RemWrite("syst", 4, session.connection), 1);
    EXPECT_EQ(RemWrite(":loc\n", 5, session.connection), 1);
    EXPECT_EQ(session.Finish(), Wire{"#1 L1\n#2 syst:loc\n"});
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

    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RemConnect, BadArgumentsStoreNothing) {
    const HeldPort listener(true);
    ASSERT_NE(listener.Port(), 0);
    struct Case {
        const char *name;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"null host", nullptr, listener.Port()},
        {"port zero", "127.0.0.1", 0},
        {"negative port", "127.0.0.1", -1},
        // Cut to 16 bits this would be the listening port.
        {"port over 65535", "127.0.0.1", 65536 + listener.Port()},
    };
    auto *const sentinel = reinterpret_cast<RemoteConnection *>(0x1);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        RemoteConnection *connection = sentinel;
        EXPECT_EQ(RemConnect(test.host, test.port, &connection), 0);
        EXPECT_EQ(connection, sentinel);
    }
    EXPECT_EQ(RemConnect("127.0.0.1", listener.Port(), nullptr), 0);
}

TEST(RemConnect, FailsWhereNobodyListens) {
    const HeldPort bound(false);
    ASSERT_NE(bound.Port(), 0);
    auto *const sentinel = reinterpret_cast<RemoteConnection *>(0x1);
    RemoteConnection *connection = sentinel;
    EXPECT_EQ(RemConnect("127.0.0.1", bound.Port(), &connection), 0);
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
        Session session({{"=>@\n"}}, test.family, test.host);
        if (!session.server.Listening()) {
            ASSERT_EQ(test.family, AF_INET6);
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        ASSERT_NE(session.connection, nullptr);
        EXPECT_EQ(session.connection->requestFlag, 0);
        EXPECT_EQ(FollowUp(session.connection), 1);
        EXPECT_EQ(session.Finish(), Wire{"#1 WIZARD next\n"});
    }
}

// What the caller's interruption check answers.
std::atomic<bool> interruptionNoted{false};

int InterruptionNoted() {
    return interruptionNoted ? 1 : 0;
}

void IgnoreSignal(int) {}

// A request whose reply comes in time: only the check can make it fail. A
// signal to the calling thread interrupts the library's poll() as SIGINT
// does in the tool; one that the check does not name (SIGWINCH, say) changes
// nothing, and the Inguard programming is awaited whatever the check says.
TEST(Interruption, TheCheckEndsAWaitWhenASignalOrItsPollFindsItSet) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ASSERT_EQ(RemSetInterruptCheck(InterruptionNoted), 1);
    const Call upgrade = [](RemoteConnection *c) { return RemIgUpgrade("/flash/ig.bin", c); };
    struct Case {
        const char *name;
        bool noted;
        bool signalled;
        Call call;
        std::string reply;
        std::chrono::milliseconds replyAfter;
        int expected;
    };
    const Case cases[] = {
        {"signal and check", true, true, Wizard, "=>@\n", 1500ms, 0},
        {"check alone, found by polling", true, false, Version, "U69\n=>@\n", 1500ms, 0},
        {"signal the check does not name", false, true, Version, "U69\n=>@\n", 500ms, 1},
        {"the programming", true, true, upgrade, "=>@\n", 500ms, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        interruptionNoted = false;
        Session session({{test.reply, test.replyAfter}});
        ASSERT_NE(session.connection, nullptr);
        session.connection->replyTimeout = 100;
        session.connection->requestFlag = 1;
        const pthread_t caller = pthread_self();
        std::thread interrupter([&] {
            std::this_thread::sleep_for(100ms);
            interruptionNoted = test.noted;
            if (test.signalled) {
                pthread_kill(caller, SIGUSR1);
            }
        });
        EXPECT_EQ(test.call(session.connection), test.expected);
        interrupter.join();
    }
    RemSetInterruptCheck(nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Connections, WorkSideBySideFromTheirOwnThreads) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 20;
    std::vector<std::thread> threads;
    int succeeded[kThreads] = {};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &succeeded] {
            const std::string text = "meter " + std::to_string(t);
            std::vector<Step> script(kRequests, Step{text + "\n=>@\n"});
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

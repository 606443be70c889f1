#include "ftp/ftp_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace meterupgrade {
namespace {

// What the server sent, then which reply ReadFtpReply makes of it and what
// it leaves in the socket for the next reader (ftplib).
struct Case {
    std::string sent;
    int code;
    std::vector<std::string> lines;
    std::string left;
};

std::string Rest(int fd) {
    std::string rest;
    char buffer[256];
    ssize_t count;
    while ((count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        rest.append(buffer, static_cast<size_t>(count));
    }
    return rest;
}

TEST(ReadFtpReply, TakesOneWholeReplyAndNoMore) {
    const Case cases[] = {
        {"200 NOOP ok.\r\n226 Late.\r\n", 200, {"200 NOOP ok."}, "226 Late.\r\n"},
        {"211-Features:\r\n MLST size*;\r\n211-not the end\r\n 213 nor this\r\n211 End\r\n257 \"/\"\r\n",
         211,
         {"211-Features:", " MLST size*;", "211-not the end", " 213 nor this", "211 End"},
         "257 \"/\"\r\n"},
        {"250 line end without CR\n", 250, {"250 line end without CR"}, ""},
        {"213\r\n", 213, {"213"}, ""},
        // Not a reply, or cut short: no code.
        {"hello\r\n", 0, {}, ""},
        {"211-Features:\r\n SIZE\r\n", 0, {"211-Features:", " SIZE"}, ""},
        {"200 no line end", 0, {}, ""},
    };
    for (const Case &c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // The peer closes after what it sent, unless more is to be read.
        if (c.left.empty()) {
            shutdown(pair[1], SHUT_WR);
        }
        FtpReply reply;
        EXPECT_EQ(ReadFtpReply(pair[0], &reply), c.code) << c.sent;
        EXPECT_EQ(reply.lines, c.lines) << c.sent;
        EXPECT_EQ(Rest(pair[0]), c.left) << c.sent;
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
}  // namespace meterupgrade

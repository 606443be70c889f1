// Tests of the reply framing as bytes in, lines and replies out.

#include "platform/riduda/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace riduda;
using namespace std::string_literals;

// What TakeLine makes of `bytes` put in the buffer at once: the lines taken,
// then "<more>" or "<broken>".
std::vector<std::string> Lines(const std::string &bytes) {
    LineBuffer buffer;
    bytes.copy(FreeSpace(buffer), bytes.size());
    buffer.buffered = bytes.size();
    std::vector<std::string> lines;
    char line[kLongestLine + 1];
    size_t length = 0;
    for (;;) {
        switch (TakeLine(buffer, line, &length)) {
            case LineResult::Taken:
                EXPECT_EQ(line[length], '\0');
                lines.emplace_back(line, length);
                continue;
            case LineResult::NeedMore: lines.push_back("<more>"); return lines;
            case LineResult::Broken: lines.push_back("<broken>"); return lines;
        }
    }
}

TEST(TakeLine, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    const std::string longest(kLongestLine, 'x');
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {"<more>"}},
        {"=>17", {"<more>"}},
        {"U69, SN 1\r\n=>17\nrest", {"U69, SN 1", "=>17", "<more>"}},
        {"\n\r\n", {"", "", "<more>"}},
        {"a\r\r\n", {"a\r", "<more>"}},
        {"a\rb\n", {"a\rb", "<more>"}},
        {"good\nb\0d\n"s, {"good", "<broken>"}},
        // A NUL breaks the line before its end arrives.
        {"b\0"s, {"<broken>"}},
        {longest + "\r\n", {longest, "<more>"}},
        {longest + "y\n", {"<broken>"}},
        // One more byte than the longest line may still be its CR.
        {longest + "\r", {"<more>"}},
        {longest + "yz", {"<broken>"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Lines(c.bytes), c.lines) << c.bytes.substr(0, 40);
    }
}

TEST(TakeLine, LeavesRoomForALineWhileItNeedsMore) {
    LineBuffer buffer;
    const std::string start(kLongestLine + 1, 'x');
    start.copy(FreeSpace(buffer), start.size());
    buffer.buffered = start.size();
    char line[kLongestLine + 1];
    size_t length = 0;
    ASSERT_EQ(TakeLine(buffer, line, &length), LineResult::NeedMore);
    EXPECT_GE(FreeRoom(buffer), kLongestLine + 2);
}

// What TakeReplyLine makes of `lines` for the request tagged 17: "Reading"
// per line until the reply ends, then its outcome.
struct ReplyCase {
    std::vector<std::string> lines;
    std::string outcome;  // "=>", "?>", "!>" or "broken"
    int dataLines;
    std::string first;
};

TEST(TakeReplyLine, OnlyThePromptWithTheRequestsTagEndsTheReply) {
    const ReplyCase cases[] = {
        {{"U69, SN 1", "=>17"}, "=>", 1, "U69, SN 1"},
        {{"?>17"}, "?>", 0, ""},
        {{"!>17"}, "!>", 0, ""},
        // Stray, duplicated and late prompts end other replies, with their
        // data lines.
        {{"old", "=>", "=>16", "=>170", "=>1", "new", "=>17"}, "=>", 1, "new"},
        {{"x", "y", "=>16", "?>17"}, "?>", 0, ""},
        // Not prompts: data lines.
        {{">17", "=17", "= >17", "#>17", "=>17"}, "=>", 4, ">17"},
        {std::vector<std::string>(kMaxDataLines, "d"), "", kMaxDataLines, "d"},
        {std::vector<std::string>(kMaxDataLines + 1, "d"), "broken", 0, ""},
    };
    for (const ReplyCase &c : cases) {
        ReplyReader reader(17);
        std::string outcome;
        for (const std::string &line : c.lines) {
            Prompt prompt;
            const ReplyResult result = TakeReplyLine(reader, line.data(), line.size(), &prompt);
            if (result == ReplyResult::Broken) {
                outcome = "broken";
                break;
            }
            if (result == ReplyResult::Answered) {
                outcome = prompt == Prompt::Accepted ? "=>" : prompt == Prompt::Refused ? "?>" : "!>";
                break;
            }
        }
        ASSERT_EQ(outcome, c.outcome) << c.lines.front();
        if (outcome != "broken") {
            EXPECT_EQ(reader.dataLines, c.dataLines) << c.lines.front();
            EXPECT_EQ(std::string(reader.first, reader.firstLength), c.first) << c.lines.front();
        }
    }
}

TEST(Tags, CountOnAndWrapAfterTheLast) {
    EXPECT_EQ(NextTag(0), 1u);
    EXPECT_EQ(NextTag(41), 42u);
    EXPECT_EQ(NextTag(kLastTag), 1u);
    char prefix[kMaxTagPrefix + 1];
    EXPECT_EQ(std::string(prefix, FormatTag(kLastTag, prefix)), "#999999999 ");
}

}  // namespace

/*
 * Runs ParseInfoOptions on a table of command lines, each with a program name put in front. For a
 * refused line it checks the problem text; for an accepted one it checks the host, the port and
 * the json flag.
 */
#include "info/info_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meterupgrade {
namespace {

struct Case {
    std::vector<const char *> arguments;  // after the program name
    const char *problem;                  // nullptr: accepted
    const char *host;
    int port;
    bool json;
};

// Options may follow the host, -n takes its port either attached or as the next argument, and "--"
// lets a host begin with '-'. The refused rows cover each problem text: the ports 0, 65536, one
// with a letter, an empty one and one with a sign are all turned away.
const Case kCases[] = {
    {{"192.0.2.10"}, nullptr, "192.0.2.10", 3490, false},
    {{"--json", "-n", "3491", "meter-7"}, nullptr, "meter-7", 3491, true},
    {{"meter-7", "-n65535", "--json"}, nullptr, "meter-7", 65535, true},
    {{"--", "-odd-name"}, nullptr, "-odd-name", 3490, false},
    {{}, "no meter given", nullptr, 3490, false},
    {{"a", "b"}, "more than one meter", nullptr, 3490, false},
    {{"-t", "a"}, "unknown option -t", nullptr, 3490, false},
    {{"--jsonx", "a"}, "unknown option --jsonx", nullptr, 3490, false},
    {{"a", "-n"}, "-n needs a port", nullptr, 3490, false},
    {{"-n", "0", "a"}, "the port must be a number from 1 to 65535, not '0'", nullptr, 3490, false},
    {{"-n", "65536", "a"}, "the port must be a number from 1 to 65535, not '65536'", nullptr, 3490, false},
    {{"-n", "34x", "a"}, "the port must be a number from 1 to 65535, not '34x'", nullptr, 3490, false},
    {{"-n", "", "a"}, "the port must be a number from 1 to 65535, not ''", nullptr, 3490, false},
    {{"-n", "+1", "a"}, "the port must be a number from 1 to 65535, not '+1'", nullptr, 3490, false},
};

class InfoOptionsTest : public testing::TestWithParam<Case> {};

TEST_P(InfoOptionsTest, ReadsTheCommandLine) {
    const Case &c = GetParam();
    // The const_casts only match the parser's char *const argv[]. The parser reads argv[1] to
    // argv[argc - 1] by index, so no closing null pointer is pushed.
    std::vector<char *> argv = {const_cast<char *>("meter-info")};
    for (const char *argument : c.arguments) {
        argv.push_back(const_cast<char *>(argument));
    }
    InfoOptions options;
    std::string problem;
    const bool accepted = ParseInfoOptions(static_cast<int>(argv.size()), argv.data(), &options, &problem);
    // A refused row checks only the message; what options holds afterwards is not compared.
    if (c.problem != nullptr) {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(problem, c.problem);
        return;
    }
    ASSERT_TRUE(accepted) << problem;
    EXPECT_STREQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.json, c.json);
}

INSTANTIATE_TEST_SUITE_P(Table, InfoOptionsTest, testing::ValuesIn(kCases));

}  // namespace
}  // namespace meterupgrade

#include "console/console_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace meterupgrade {
namespace {

// Standard input replaced by a pipe that holds the whole of `input`.
class PipedInput {
public:
    explicit PipedInput(const std::string &input) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fds[1]);
        fd_ = fds[0];
        UseConsoleInput(fd_);
    }
    ~PipedInput() { close(fd_); }

private:
    int fd_;
};

// One read in a scripted dialogue: an answer, or a word.
struct Step {
    char kind;            // 'a': ReadAnswer, 'w': ReadWord
    std::string expected; // the answer character, "EOF", or the word
};

std::string Read(const Step &step) {
    if (step.kind == 'a') {
        int c = ReadAnswer();
        return c == EOF ? "EOF" : std::string(1, static_cast<char>(c));
    }
    char buffer[256];
    WordResult result = ReadWord(buffer, sizeof buffer);
    if (result == WordResult::TooLong) return "TOO LONG";
    if (result == WordResult::End) return std::string("END:") + buffer;
    return buffer;
}

struct Dialogue {
    const char *name;
    std::string input;
    std::vector<Step> steps;
};

const Dialogue kDialogues[] = {
    {"AnswersOnSuccessiveLines", "y\ny\n", {{'a', "y"}, {'a', "y"}}},
    {"RestOfAnAnswerLineIsDropped", "yes please\nn\n", {{'a', "y"}, {'a', "n"}}},
    {"FirstQuestionDropsNothing", "\ny\n", {{'a', "\n"}, {'a', "y"}}},
    {"BlankAnswerIsTheBlank", " y\n", {{'a', " "}}},
    {"EndOfInputAtAQuestion", "", {{'a', "EOF"}}},
    {"EndOfInputAfterAnAnswer", "y", {{'a', "y"}, {'a', "EOF"}}},
    {"RestOfAWordLineIsDroppedBeforeAnAnswer", "a.flash extra\ny\n", {{'w', "a.flash"}, {'a', "y"}}},
    {"WordSkipsWhiteSpace", " \t\n  a.flash\n", {{'w', "a.flash"}}},
    {"TwoWordsOnOneLine", "a.flash zfp\n", {{'w', "a.flash"}, {'w', "zfp"}}},
    {"RestOfAnAnswerLineIsNeverAPath", "yes\n/tmp/ig.flash\n", {{'a', "y"}, {'w', "/tmp/ig.flash"}}},
    {"EndOfInputAtAPath", "  \n", {{'w', "END:"}}},
    {"LongestPathFits", std::string(255, 'p') + "\n", {{'w', std::string(255, 'p')}}},
    {"PathOneTooLong", std::string(256, 'p') + "\n", {{'w', "TOO LONG"}}},
};

class ConsoleDialogueTest : public testing::TestWithParam<Dialogue> {};

TEST_P(ConsoleDialogueTest, ReadsFromAPipe) {
    const Dialogue &d = GetParam();
    PipedInput input(d.input);
    for (size_t i = 0; i < d.steps.size(); ++i) {
        EXPECT_EQ(Read(d.steps[i]), d.steps[i].expected) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleDialogueTest, testing::ValuesIn(kDialogues),
                         [](const testing::TestParamInfo<Dialogue> &info) { return info.param.name; });

// On a terminal, what was typed before the question (in the kernel's queue
// or already taken into the program's buffer) is not the answer.
TEST(ConsoleTerminalTest, AnswerIgnoresTypedAhead) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    UseConsoleInput(terminal);

    auto typeLine = [&](const char *line) {
        ASSERT_EQ(write(master, line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    };
    auto waitReadable = [&] {
        pollfd p = {terminal, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    };
    typeLine("a.flash typed-ahead\n");
    waitReadable();
    char word[256];
    ASSERT_EQ(ReadWord(word, sizeof word), WordResult::Read);
    EXPECT_STREQ(word, "a.flash");
    typeLine("n\n");
    waitReadable();

    // The operator answers only once the question is up; keep typing 'y'
    // until the answer has been read, so the test never waits on timing.
    std::atomic<bool> answered{false};
    std::thread operatorAtKeyboard([&] {
        while (!answered) {
            typeLine("y\n");
            usleep(20000);
        }
    });
    int answer = ReadAnswer();
    answered = true;
    operatorAtKeyboard.join();
    EXPECT_EQ(answer, 'y');

    close(terminal);
    close(master);
}

}  // namespace
}  // namespace meterupgrade

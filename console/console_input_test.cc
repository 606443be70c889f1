#include "console/console_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "run/interruption.h"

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
    char kind;             // 'a': ReadAnswer, 'w': ReadWord
    std::string expected;  // the answer character, "EOF", or the word
};

std::string Read(const Step &step) {
    if (step.kind == 'a') {
        int c = ReadAnswer();
        return c == EOF ? "EOF" : std::string(1, static_cast<char>(c));
    }
    char buffer[256];
    WordResult result = ReadWord(buffer, sizeof buffer);
    if (result == WordResult::TooLong)
        return "TOO LONG";
    if (result == WordResult::End)
        return std::string("END:") + buffer;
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

// A pseudo-terminal in place of standard input; the test types on its
// master side.
class TerminalInput {
public:
    TerminalInput() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal_, 0);
        UseConsoleInput(terminal_);
    }
    ~TerminalInput() {
        close(terminal_);
        close(master_);
    }
    // Types a line and returns once the terminal has it ready to read.
    void Type(const char *line) {
        ASSERT_EQ(write(master_, line, strlen(line)), static_cast<ssize_t>(strlen(line)));
        pollfd p = {terminal_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, -1), 1);
    }

private:
    int master_;
    int terminal_;
};

// On a terminal, what was typed before the question (in the kernel's queue
// or already taken into the program's buffer) is not the answer, and what is
// typed once the question is up is, however soon.
TEST(ConsoleTerminalTest, TypedAheadIsDroppedAndTheAnswerKept) {
    TerminalInput input;
    input.Type("a.flash typed-ahead\n");
    char word[256];
    ASSERT_EQ(ReadWord(word, sizeof word), WordResult::Read);
    EXPECT_STREQ(word, "a.flash");
    input.Type("n\n");
    DiscardTypedAhead();  // the question is printed after this
    input.Type("y\n");
    EXPECT_EQ(ReadAnswer(), 'y');
}

// A console read waits for the operator; an interrupting signal ends the
// wait as the end of input would. Run in a child process, since the
// recorded signal stays for the rest of the process.
TEST(ConsoleInterruptionTest, SignalEndsTheWaitForAnAnswer) {
    EXPECT_EXIT(
        {
            CatchInterruptions();
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            UseConsoleInput(fds[0]);  // open, and nothing ever written
            std::thread signaller([] {
                usleep(100000);
                kill(getpid(), SIGTERM);
            });
            const int answer = ReadAnswer();
            char word[256];
            const WordResult result = ReadWord(word, sizeof word);
            signaller.join();
            _exit(answer == EOF && result == WordResult::End ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace meterupgrade

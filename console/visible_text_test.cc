/*
 * Table-driven checks of VisibleText. Each Case gives an input, the keepLineEnds flag and the
 * expected output, and its name becomes the test's name, so names must be unique identifiers.
 */
#include "console/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace meterupgrade {
namespace {

struct Case {
    const char *name;
    std::string text;
    bool keepLineEnds;
    std::string shown;
};

// Literals are split where a hex escape is followed by hex digits, as before "31mb", because a \x
// escape would otherwise swallow those digits as well.
const Case kCases[] = {
    {"PlainTextUnchanged", "U69 Meter, SN 58310042, Inguard 1.12", false,
     "U69 Meter, SN 58310042, Inguard 1.12"},
    {"Utf8Unchanged", "Z\xc3\xa4hler \xe2\x82\xac \xf0\x9f\x93\x9f", false,
     "Z\xc3\xa4hler \xe2\x82\xac \xf0\x9f\x93\x9f"},
    {"BackslashUnchanged", "C:\\fw\\x1b", false, "C:\\fw\\x1b"},
    {"EscapeSequence", "\x1b[2J\x1b]0;title\x07", false, "\\x1b[2J\\x1b]0;title\\x07"},
    {"Osc52Clipboard", "\x1b]52;c;cm0gLXJmIC8=\x1b\\", false, "\\x1b]52;c;cm0gLXJmIC8=\\x1b\\"},
    {"BareCarriageReturn", "Inguard 1.12\rInguard 9.99", false, "Inguard 1.12\\x0dInguard 9.99"},
    {"LineEndShownByDefault", "550 No.\r\n", false, "550 No.\\x0d\\x0a"},
    {"LineEndKept", "530-Go away\n530 Bye\n", true, "530-Go away\n530 Bye\n"},
    {"DeleteAndTab", "a\x7f\tb", false, "a\\x7f\\x09b"},
    {"C1ControlAsUtf8",
     "a\xc2\x9b"
     "31mb",
     false, "a\\xc2\\x9b31mb"},
    {"C1ControlAsLatin1",
     "a\x9b"
     "31mb",
     false, "a\\x9b31mb"},
    {"InvalidUtf8", "\xff\xfe ok \xc3", false, "\\xff\\xfe ok \\xc3"},
    {"OverlongSlash", "\xc0\xaf", false, "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", false, "\\xed\\xa0\\x80"},
    {"Empty", "", false, ""},
};

class VisibleTextTest : public testing::TestWithParam<Case> {};

// A single assertion covers every row, so a new behaviour is added as a new Case rather than a new
// test.
TEST_P(VisibleTextTest, ShowsControlsAsEscapes) {
    const Case &c = GetParam();
    EXPECT_EQ(VisibleText(c.text, c.keepLineEnds), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Table, VisibleTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// The string_view is built with an explicit length of 3, so the NUL inside counts as text; built
// from the pointer alone it would end after "a".
TEST(VisibleTextTest, NulInsideTheLengthIsShown) {
    EXPECT_EQ(VisibleText(std::string_view("a\0b", 3)), "a\\x00b");
}

}  // namespace
}  // namespace meterupgrade

/*
 * Tests the version report and the Inguard lookup. Each row of a table of version texts runs
 * through PrintVersionReport with standard output captured, and must print exactly the expected
 * lines between the fixed header and footer. Direct cases check InguardItem.
 */
#include "remote/version_report.h"

#include <gtest/gtest.h>

#include <string>

namespace meterupgrade {
namespace {

const char kHeader[] =
    "----------------------------\n"
    "Current Version information:\n"
    "----------------------------\n";
const char kFooter[] = "Please verify the version information displayed above.\n";

struct Case {
    const char *text;
    const char *lines;  // what is printed between the header and the footer
};

// Edge rows: an empty text is one empty line, and a trailing comma adds an empty line. The
// character after a comma is dropped even when it is not a blank. Control bytes come out as \xNN
// escapes.
const Case kCases[] = {
    {"U69 Meter, SN 58310042, Inguard 1.12", "U69 Meter\nSN 58310042\nInguard 1.12\n"},
    {"no commas at all", "no commas at all\n"},
    {"", "\n"},
    {"a,b", "a\n\n"},
    {"a, b,", "a\nb\n\n"},
    {",", "\n\n"},
    {"a,,b", "a\nb\n"},
    {"U69\x1b]0;owned\x07, SN 1\r2", "U69\\x1b]0;owned\\x07\nSN 1\\x0d2\n"},
};

class VersionReportTest : public testing::TestWithParam<Case> {};

TEST_P(VersionReportTest, PrintsOneItemALine) {
    testing::internal::CaptureStdout();
    PrintVersionReport(GetParam().text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kHeader) + GetParam().lines + kFooter);
}

INSTANTIATE_TEST_SUITE_P(Table, VersionReportTest, testing::ValuesIn(kCases));

TEST(InguardItemTest, FindsTheFirstItemNamedInguard) {
    EXPECT_EQ(InguardItem("U69 Meter, SN 58310042, Inguard 1.12, Outguard 3.07"), "Inguard 1.12");
    EXPECT_EQ(InguardItem("Inguard 2.04"), "Inguard 2.04");
    EXPECT_EQ(InguardItem("U69, Inguard 1\x07, Inguard 2"), "Inguard 1\\x07");
    EXPECT_EQ(InguardItem("U69, Inguard 1\r2"), "Inguard 1\\x0d2");
    // "Inguards 1" fails because its eighth character is 's', not the blank.
    EXPECT_EQ(InguardItem("U69, Inguards 1, Outguard 3"), "");
    EXPECT_EQ(InguardItem(""), "");
}

}  // namespace
}  // namespace meterupgrade

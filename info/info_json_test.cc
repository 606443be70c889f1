/*
 * Checks JsonString against a table of texts, each run as its own named case, and checks InfoJson
 * and ItemValue on small item lists. The expected JSON is written as C string literals, so every
 * backslash in the output appears doubled here.
 */
#include "info/info_json.h"

#include <gtest/gtest.h>

#include <string>

#include "info/version_items.h"

namespace meterupgrade {
namespace {

struct Case {
    const char *name;
    std::string text;
    std::string json;
};

const Case kCases[] = {
    {"Plain", "Inguard 1.12", "\"Inguard 1.12\""},
    {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"ControlsAsCodeUnits", "\x1b[2J\t\r\n\x7f", "\"\\u001b[2J\\u0009\\u000d\\u000a\\u007f\""},
    {"NulInside", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"Utf8Kept", "Z\xc3\xa4hler \xe2\x82\xac \xf0\x9f\x93\x9f",
     "\"Z\xc3\xa4hler \xe2\x82\xac \xf0\x9f\x93\x9f\""},
    {"InvalidBytesMadeVisible", "\xff ok \xc3", "\"\\\\xff ok \\\\xc3\""},
    {"C1ControlMadeVisible",
     "a\xc2\x9b"
     "31m",
     "\"a\\\\xc2\\\\x9b31m\""},
    {"Empty", "", "\"\""},
};

class JsonStringTest : public testing::TestWithParam<Case> {};

TEST_P(JsonStringTest, EscapesForJson) {
    EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonStringTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                             // The row's name becomes the test's name, so a failure names its row.
                             return std::string(info.param.name);
                         });

TEST(InfoJsonTest, NamesTheSerialAndVersionsWhereTheItemsDo) {
    EXPECT_EQ(InfoJson("192.0.2.10", 3491, {"U69 Meter", "SN 58310042", "Inguard 1.12", "Outguard 3.07"}),
              "{\"host\":\"192.0.2.10\",\"port\":3491,"
              "\"items\":[\"U69 Meter\",\"SN 58310042\",\"Inguard 1.12\",\"Outguard 3.07\"],"
              "\"serial\":\"58310042\",\"inguard\":\"1.12\",\"outguard\":\"3.07\"}\n");
    // A single empty item names nothing, so all three fields are null.
    EXPECT_EQ(
        InfoJson("m", 1, {""}),
        "{\"host\":\"m\",\"port\":1,\"items\":[\"\"],\"serial\":null,\"inguard\":null,\"outguard\":null}\n");
}

TEST(ItemValueTest, TakesTheFirstItemNamedExactly) {
    // Only "Inguard 1.12" fits: a longer name, another case, no blank, or a blank with nothing
    // after it all miss, and the later 2.04 loses to the first match.
    const std::vector<std::string> items = {"Inguardian 9", "inguard 8",    "Inguard",
                                            "Inguard ",     "Inguard 1.12", "Inguard 2.04"};
    EXPECT_EQ(ItemValue(items, "Inguard"), "1.12");
    EXPECT_EQ(ItemValue(items, "Outguard"), std::nullopt);
    // The value is everything after the first blank, including its own blanks and the repeated
    // name.
    EXPECT_EQ(ItemValue({"Outguard none (the Outguard will not start)"}, "Outguard"),
              "none (the Outguard will not start)");
}

}  // namespace
}  // namespace meterupgrade

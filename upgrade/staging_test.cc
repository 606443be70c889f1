#include "upgrade/staging.h"

#include <gtest/gtest.h>

namespace meterupgrade {
namespace {

const std::string kDigest = "169cd22282da7f147cb491e559e9dd0c169cd22282da7f147cb491e559e9dd0c";
const std::string kOther = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(ListedSha256, FindsTheLineThatNamesTheFile) {
    struct Case {
        std::string text;
        bool ownFile;
        bool found;
    };
    const Case cases[] = {
        // sha256sum's own lines, text and binary mode, among others.
        {kOther + "  og.bin\n" + kDigest + "  ig.flash\n", false, true},
        {kDigest + " *ig.flash\n", false, true},
        {kDigest + "  ./ig.flash\n", false, true},
        {"SHA256 (ig.flash) = " + kDigest + "\n", false, true},
        {kDigest + "  ig.flash\r\n", false, true},
        // Not the file: another name, another folder, a longer name.
        {kDigest + "  og.bin\n", false, false},
        {kDigest + "  old/ig.flash\n", false, false},
        {kDigest + "  ig.flash.bak\n", false, false},
        // A line cut short by the transfer has no line end, or no name.
        {kDigest + "  ig.flash", false, false},
        {kDigest.substr(0, 40) + "\n", true, false},
        // Not a digest: too short, not hexadecimal, one blank only.
        {kDigest.substr(1) + "  ig.flash\n", false, false},
        {"g" + kDigest.substr(1) + "  ig.flash\n", false, false},
        {kDigest + " ig.flash\n", false, false},
        // The file's own digest file may give the digest alone, or name the
        // file by any path to it.
        {kDigest + "\n", true, true},
        {kDigest + "\n", false, false},
        {kDigest + "  releases/ig.flash\n", true, true},
        {kDigest + "  releases/xig.flash\n", true, false},
        {"", true, false},
    };
    for (const Case &c : cases) {
        std::string sha256;
        EXPECT_EQ(ListedSha256(c.text, "ig.flash", c.ownFile, &sha256), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(sha256, kDigest) << c.text;
        }
    }
}

TEST(ListedSha256, ReadsBackEscapedNamesAndUpperCase) {
    std::string sha256;
    std::string upper = kDigest;
    for (char &c : upper) {
        c = static_cast<char>(toupper(c));
    }
    EXPECT_TRUE(ListedSha256("\\" + upper + "  a\\\\b\\nc\n", "a\\b\nc", false, &sha256));
    EXPECT_EQ(sha256, kDigest);
    // The first line that names the file counts.
    EXPECT_TRUE(ListedSha256(kOther + "  x\n" + kOther + "  x\n" + kDigest + "  x\n", "x", false, &sha256));
    EXPECT_EQ(sha256, kOther);
}

}  // namespace
}  // namespace meterupgrade

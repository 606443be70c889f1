/*
 * Tests the reply functions from ftp_replies.h against literal server text. The FEAT parse, the
 * digest reader and the three size readers are checked with tables or runs of checks. TakeReply is
 * fed each case's bytes twice, once all at once and once one byte at a time, and every whole reply
 * is drained after each feed.
 */
#include "ftp/ftp_replies.h"

#include <gtest/gtest.h>

namespace meterupgrade {
namespace {

// Sixty-four lower-case hexadecimal digits, the shape ReplyDigest looks for.
const std::string kDigest = "169cd22282da7f147cb491e559e9dd0c169cd22282da7f147cb491e559e9dd0c";

TEST(OfferedHash, ReadsTheFeatList) {
    struct Case {
        std::vector<std::string> lines;
        HashCommand command;
        bool selected;
    };
    // Each row gives the FEAT lines and the expected offer: names match in any case, HASH wins
    // over XSHA256 whatever their order, and selected is true only when SHA-256 itself carries the
    // "*".
    const Case cases[] = {
        {{"211-Features:", " MDTM", " SIZE", "211 End"}, HashCommand::None, false},
        {{"211-Features:", " HASH SHA-1*;SHA-256;MD5", "211 End"}, HashCommand::Hash, false},
        {{"211-Features:", " HASH SHA-256*;MD5", "211 End"}, HashCommand::Hash, true},
        {{"211-Features:", " hash sha-1;sha-256*", "211 End"}, HashCommand::Hash, true},
        // HASH without SHA-256 is of no use; XSHA256 is.
        {{"211-Features:", " HASH SHA-1*;MD5", "211 End"}, HashCommand::None, false},
        {{"211-Features:", " XSHA1", " XSHA256", " XMD5", "211 End"}, HashCommand::Xsha256, false},
        {{"211-Features:", " XSHA256", " HASH SHA-256", "211 End"}, HashCommand::Hash, false},
        // The opening and closing lines are not features.
        {{"211-HASH SHA-256", "211 XSHA256"}, HashCommand::None, false},
        {{"211 No features"}, HashCommand::None, false},
    };
    for (const Case &c : cases) {
        const HashOffer offer = OfferedHash(c.lines);
        EXPECT_EQ(offer.command, c.command) << c.lines[1];
        EXPECT_EQ(offer.selected, c.selected) << c.lines[1];
    }
}

TEST(ReplyDigest, FindsTheSha256Word) {
    std::string digest;
    // The digest is found after the words "SHA-256" and "0-49", and the path after it is ignored.
    EXPECT_TRUE(ReplyDigest({"213 SHA-256 0-49 " + kDigest + " /usr/bin/zfp.new"}, &digest));
    EXPECT_EQ(digest, kDigest);
    std::string upper = kDigest;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    // An upper-case digest comes back in lower case.
    EXPECT_TRUE(ReplyDigest({"250 " + upper}, &digest));
    EXPECT_EQ(digest, kDigest);
    // The word may sit on an inner line of a multi-line reply.
    EXPECT_TRUE(ReplyDigest({"213-Digest follows", kDigest + " zfp.new", "213 End"}, &digest));
    EXPECT_EQ(digest, kDigest);

    // A SHA-1 reply's shorter word is not taken as a digest.
    EXPECT_FALSE(ReplyDigest({"213 SHA-1 0-49 a9993e364706816aba3e25717850c26c9cd0d89d x"}, &digest));
    // Sixty-four characters that are not all hexadecimal are refused, and so are 65 digits on the
    // next line: the word must be exactly 64 hex digits.
    EXPECT_FALSE(ReplyDigest({"213 " + kDigest.substr(1) + "g"}, &digest));
    EXPECT_FALSE(ReplyDigest({"213 " + kDigest + "0"}, &digest));
}

TEST(SizeReplySize, ReadsDigitsThatFit) {
    long long size = 0;
    EXPECT_TRUE(SizeReplySize("213 230413\r\n", &size));
    EXPECT_EQ(size, 230413);
    // Five billion is past 32 bits, and the long long keeps it whole.
    EXPECT_TRUE(SizeReplySize("213 5000000000", &size));
    EXPECT_EQ(size, 5000000000LL);
    for (const char *nonsense : {"213 -1\r\n", "213 99999999999999999999\r\n", "213 +5\r\n", "213  5\r\n",
                                 "213 5 bytes\r\n", "213 \r\n", "550 Not a file.\r\n", "2135\r\n"}) {
        // -1 is a marker: each refused reply must leave it untouched.
        size = -1;
        EXPECT_FALSE(SizeReplySize(nonsense, &size)) << nonsense;
        EXPECT_EQ(size, -1) << nonsense;
    }
}

TEST(MlstSize, ReadsTheSizeFact) {
    long long size = 0;
    EXPECT_TRUE(
        MlstSize({"250-Listing x", " type=file;size=1234;modify=20260101000000; /x", "250 End."}, &size));
    EXPECT_EQ(size, 1234);
    // Fact names match in any case.
    EXPECT_TRUE(MlstSize({"250-", " Type=file;Size=5000000000; x y", "250 End"}, &size));
    EXPECT_EQ(size, 5000000000LL);
    EXPECT_FALSE(MlstSize({"250-Listing x", " type=file;modify=20260101000000; /x", "250 End."}, &size));
    EXPECT_FALSE(MlstSize({"250-Listing x", " type=file;size=12a; /x", "250 End."}, &size));
    EXPECT_FALSE(MlstSize({"250-Listing x", " type=file;size=; /x", "250 End."}, &size));
    // A fact on a one-line reply's coded line is not read.
    EXPECT_FALSE(MlstSize({"250 size=12;"}, &size));
    EXPECT_FALSE(MlstSize({"250-", " type=file;size=99999999999999999999; x", "250 End"}, &size));
    EXPECT_FALSE(MlstSize({"250-", " type=file;size=-1; x", "250 End"}, &size));
    // A size that does not parse leaves the one before as it was.
    size = -1;
    EXPECT_FALSE(MlstSize({"250-Listing x", " type=file;size=12a; /x", "250 End."}, &size));
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(MlstSize({"500 Unknown command."}, &size));
}

TEST(OpeningReplySize, ReadsTheCountInBrackets) {
    long long size = 0;
    EXPECT_TRUE(
        OpeningReplySize("150 Opening BINARY mode data connection for zfp (230413 bytes).\r\n", &size));
    EXPECT_EQ(size, 230413);
    // The earlier brackets, "(image)" and "a(b)", are passed over for the one that reads "(N
    // bytes)".
    EXPECT_TRUE(OpeningReplySize("150 Opening (image) for a(b) (12 bytes)", &size));
    EXPECT_EQ(size, 12);
    EXPECT_FALSE(OpeningReplySize("150 File status okay. About to open data connection.", &size));
    size = -1;
    // "kbytes" is not "bytes", so no size is named and size keeps its -1.
    EXPECT_FALSE(OpeningReplySize("150 Opening for x (12 kbytes)", &size));
    EXPECT_EQ(size, -1);
    // A blank after the bracket names no size.
    EXPECT_FALSE(OpeningReplySize("150 Opening for x ( 12 bytes)", &size));
    EXPECT_FALSE(OpeningReplySize("150 Opening for x (99999999999999999999 bytes)", &size));
    EXPECT_FALSE(OpeningReplySize("150 Opening BINARY mode data connection (-1 bytes).", &size));
}

// What the server sent, then the replies TakeReply takes from it, one after
// another, and what is left: every reply is taken whole whether its bytes
// came at once or one by one.
struct ReplyCase {
    std::string sent;
    std::vector<std::vector<std::string>> replies;
    std::string left;
    // Each case ends either Incomplete, once all its replies are taken, or Broken.
    ReplyParse last;
};

TEST(TakeReply, TakesWholeRepliesAsTheBytesCome) {
    // Over 6000 bytes yet under kLongestReplyLine, so it must come through as one reply.
    const std::string longLine = "213 " + std::string(6000, 'a') + " " + std::string(64, 'f');
    const ReplyCase cases[] = {
        {"200 NOOP ok.\r\n226 Late.\r\n", {{"200 NOOP ok."}, {"226 Late."}}, "", ReplyParse::Incomplete},
        // A preliminary reply is a reply of its own, before the final one.
        {"150 computing the digest\r\n213 SHA-256 0-9 abc f\r\n",
         {{"150 computing the digest"}, {"213 SHA-256 0-9 abc f"}},
         "",
         ReplyParse::Incomplete},
        // Multi-line: inner lines may look like replies of other codes.
        {"211-Features:\r\n MLST size*;\r\n211-not the end\r\n 213 nor this\r\n211 End\r\n257 \"/\"\r\n",
         {{"211-Features:", " MLST size*;", "211-not the end", " 213 nor this", "211 End"}, {"257 \"/\""}},
         "",
         ReplyParse::Incomplete},
        {"213-HASH\r\n213 ab\r\n", {{"213-HASH", "213 ab"}}, "", ReplyParse::Incomplete},
        {"250 line end without CR\n213\r\n",
         {{"250 line end without CR"}, {"213"}},
         "",
         ReplyParse::Incomplete},
        {longLine + "\r\n", {{longLine}}, "", ReplyParse::Incomplete},
        // A reply still on its way stays whole in the bytes.
        {"350 extra\r\n211-Features:\r\n SIZE\r\n",
         {{"350 extra"}},
         "211-Features:\r\n SIZE\r\n",
         ReplyParse::Incomplete},
        {"200 no line end", {}, "200 no line end", ReplyParse::Incomplete},
        // Not a reply.
        {"hello\r\n", {}, "hello\r\n", ReplyParse::Broken},
        {"2000 four digits\r\n", {}, "2000 four digits\r\n", ReplyParse::Broken},
        {std::string(kLongestReplyLine + 1, '2'),
         {},
         std::string(kLongestReplyLine + 1, '2'),
         ReplyParse::Broken},
    };
    for (const ReplyCase &c : cases) {
        // Fed whole, then one byte at a time: a reply split at any byte must come out the same.
        for (const bool bytewise : {false, true}) {
            std::string bytes;
            std::vector<std::vector<std::string>> replies;
            ReplyParse parse = ReplyParse::Incomplete;
            std::string problem;
            const size_t step = bytewise ? 1 : c.sent.size();
            // Feeding stops at Broken, since TakeReply leaves broken bytes in place.
            for (size_t at = 0; at < c.sent.size() && parse != ReplyParse::Broken; at += step) {
                bytes += c.sent.substr(at, step);
                FtpReply reply;
                // After each feed, every whole reply at the front is taken; the loop ends on
                // Incomplete or Broken, and that result becomes the case's last.
                while ((parse = TakeReply(&bytes, &reply, &problem)) == ReplyParse::Whole) {
                    replies.push_back(reply.lines);
                    // The code must equal the one the first line starts with.
                    EXPECT_EQ(reply.code, ReplyCode(reply.lines[0])) << c.sent;
                }
            }
            EXPECT_EQ(replies, c.replies) << c.sent;
            EXPECT_EQ(parse, c.last) << c.sent;
            // Fed bytewise, a Broken case stops before all its bytes are fed, so the bytes left
            // are compared only after the whole feed.
            if (!bytewise) {
                EXPECT_EQ(bytes, c.left) << c.sent;
            }
            // problem must be set exactly when the last result is Broken.
            EXPECT_EQ(problem.empty(), c.last != ReplyParse::Broken) << c.sent;
        }
    }
}

}  // namespace
}  // namespace meterupgrade

// FTP replies as bytes and as text: one reply taken out of what a control
// connection has delivered so far (RFC 959's grammar), and what a reply says
// of a file: its size (SIZE, MLST, the "150 ... (N bytes)" that opens a
// download), the hash command a server offers in its FEAT list, and a
// SHA-256 digest in a hash command's reply. Pure functions of the bytes.
#ifndef METER_UPGRADE_FTP_FTP_REPLIES_H
#define METER_UPGRADE_FTP_FTP_REPLIES_H

#include <string>
#include <vector>

namespace meterupgrade {

struct FtpReply {
    // The three-digit reply code, or 0 when no whole reply came.
    int code = 0;
    // Every line of the reply as received, without its line end.
    std::vector<std::string> lines;
};

// A reply line longer than this, line end included, breaks the protocol; a
// reply of more lines too. A FEAT list has a few dozen short lines, and the
// longest reply a hash command gives is a few hundred bytes.
constexpr size_t kLongestReplyLine = 64 * 1024;
constexpr size_t kMostReplyLines = 1000;

enum class ReplyParse {
    Whole,       // a reply was taken from the front of the bytes
    Incomplete,  // the bytes hold the start of a reply, no more
    Broken,      // the bytes are not a reply (no code, a line too long, too many lines)
};

// Takes one reply from the front of `bytes`: a line "ddd text", or the lines
// from "ddd-text" to the first that starts "ddd " with the same code (or is
// "ddd" alone), each ended by a line feed (a carriage return before it is
// dropped). A preliminary reply (1xx) is a reply of its own. Leaves what
// follows the reply in `bytes`; on Incomplete and Broken, takes nothing.
// `problem` says how the bytes broke the protocol.
ReplyParse TakeReply(std::string *bytes, FtpReply *reply, std::string *problem);

// The command a server offers for a file's SHA-256 digest.
enum class HashCommand {
    None,
    Hash,     // HASH, of the IETF draft, its algorithm chosen with OPTS HASH
    Xsha256,  // XSHA256, as several servers offer it
};

struct HashOffer {
    HashCommand command = HashCommand::None;
    // For HASH: SHA-256 is the server's current algorithm (marked "*"), so
    // no OPTS HASH SHA-256 is needed first.
    bool selected = false;
};

// What a FEAT reply's lines offer: HASH with SHA-256 among its algorithms
// first, else XSHA256.
HashOffer OfferedHash(const std::vector<std::string> &featLines);

// The first 64-digit hexadecimal word after the reply code in the lines of
// a HASH or XSHA256 reply, in lower case; false when there is none.
bool ReplyDigest(const std::vector<std::string> &lines, std::string *digest);

// The size in a reply to SIZE ("213 1234"); false when it names none that
// makes sense. (ftplib reads it as an unsigned int: "213 -1" and
// "213 99999999999999999999" come out as 4294967295, 5000000000 as
// 705032704.)
bool SizeReplySize(const char *reply, long long *size);

// The size fact of an MLST reply ("250-..." / " type=file;size=1234; /path"
// / "250 End"); false when no line names one.
bool MlstSize(const std::vector<std::string> &lines, long long *size);

// The size in a reply that opens a download, as several servers give it:
// "150 Opening BINARY mode data connection for x (1234 bytes)."; false when
// it names none.
//
// A size is decimal digits only and fits a long long: a sign, a blank or an
// overflow ("(-1 bytes)", "size=99999999999999999999") names no size. Each
// of these leaves *size as it was when it finds none.
bool OpeningReplySize(const char *reply, long long *size);

// The three-digit code a reply line starts with, or 0.
int ReplyCode(const std::string &line);

// A negative reply that says the server does not have the command at all
// (500, 502) or not for this argument (504), as against one that refuses
// it for the file (550...).
bool CommandNotOffered(int code);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_FTP_FTP_REPLIES_H

/*
 * Parses FTP server replies from raw control-connection bytes and picks values out of them: reply
 * framing, FEAT hash offers, SHA-256 digests, and byte counts from SIZE, MLST and transfer-opening
 * replies. TakeReply frames one whole reply, single- or multi-line, out of a growing buffer and
 * consumes only the bytes it used. The other functions read the lines of replies that are already
 * framed. ByteCount is their shared decimal parser, so every size read here must start with a
 * digit and fit in a long long.
 */
#include "ftp/ftp_replies.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <utility>

namespace meterupgrade {

namespace {

// A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
constexpr size_t kSha256Digits = 64;

std::string Upper(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char keeps toupper defined for bytes above 127.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A decimal count of bytes at the start of text; false unless it is digits
// only up to `end` (nullptr: the end of the digits) and fits.
bool ByteCount(const char *text, long long *size, const char **end) {
    if (!isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    // strtoll reports overflow only through errno (ERANGE), so errno is cleared first; a count
    // past the long long range is refused rather than clamped.
    errno = 0;
    char *stop = nullptr;
    const long long value = strtoll(text, &stop, 10);
    if (errno != 0) {
        return false;
    }
    *size = value;
    *end = stop;
    return true;
}

// The line at `start` of `bytes`, without its line end; false when its line
// feed has not come yet.
bool LineAt(const std::string &bytes, size_t start, std::string *line, size_t *next) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
        return false;
    }
    *line = bytes.substr(start, end - start);
    // Both CRLF and bare LF line ends are accepted.
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    *next = end + 1;
    return true;
}

}  // namespace

// Nothing is taken from *bytes until the reply is whole, so after Incomplete the caller may append
// more bytes and call again; start only counts the bytes looked at so far.
ReplyParse TakeReply(std::string *bytes, FtpReply *reply, std::string *problem) {
    FtpReply taken;
    size_t start = 0;
    std::string line;
    for (;;) {
        size_t next = 0;
        if (!LineAt(*bytes, start, &line, &next)) {
            // A line still on its way may not grow past the bound.
            if (bytes->size() - start > kLongestReplyLine) {
                *problem = "a reply line longer than " + std::to_string(kLongestReplyLine) + " bytes";
                return ReplyParse::Broken;
            }
            return ReplyParse::Incomplete;
        }
        if (next - start > kLongestReplyLine) {
            *problem = "a reply line longer than " + std::to_string(kLongestReplyLine) + " bytes";
            return ReplyParse::Broken;
        }
        start = next;
        if (taken.lines.empty()) {
            taken.code = ReplyCode(line);
            // A first line must be a three-digit code, alone or followed by a space or a hyphen,
            // as in "220 ready" or "211-Features:".
            if (taken.code == 0 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
                *problem = "not a reply: \"" + line.substr(0, 80) + "\"";
                return ReplyParse::Broken;
            }
            taken.lines.push_back(line);
            // A space, or nothing, after the code ends a single-line reply; a hyphen opens a
            // multi-line one.
            if (line.size() <= 3 || line[3] == ' ') {
                break;
            }
            continue;
        }
        if (taken.lines.size() >= kMostReplyLines) {
            *problem = "a reply of more than " + std::to_string(kMostReplyLines) + " lines";
            return ReplyParse::Broken;
        }
        taken.lines.push_back(line);
        // The reply ends at the first later line with the same code followed by a space or
        // nothing, as "211 End" after "211-Features:"; the lines in between may hold any text,
        // other codes included.
        if (ReplyCode(line) == taken.code && (line.size() == 3 || line[3] == ' ')) {
            break;
        }
    }
    // Only a whole reply drops its bytes, which leaves any following reply at the front of *bytes.
    bytes->erase(0, start);
    *reply = std::move(taken);
    return ReplyParse::Whole;
}

HashOffer OfferedHash(const std::vector<std::string> &featLines) {
    HashOffer offer;
    // The first line opens the list ("211-Features:") and the last closes
    // it; features sit between, each line starting with a space.
    for (size_t i = 1; i + 1 < featLines.size(); ++i) {
        const std::string &line = featLines[i];
        const size_t start = line.find_first_not_of(' ');
        // start == 0 means the line does not begin with a space, so it is not a feature line.
        if (start == 0 || start == std::string::npos) {
            continue;
        }
        const size_t space = line.find(' ', start);
        const std::string name = Upper(line.substr(start, space - start));
        if (name == "HASH" && space != std::string::npos) {
            // The appended semicolon lets the loop take the last algorithm too: "SHA-1;SHA-256*"
            // gives "SHA-1", then "SHA-256*".
            const std::string algorithms = Upper(line.substr(space + 1)) + ";";
            for (size_t from = 0, semicolon; (semicolon = algorithms.find(';', from)) != std::string::npos;
                 from = semicolon + 1) {
                std::string algorithm = algorithms.substr(from, semicolon - from);
                // A trailing star marks the algorithm the server has selected.
                const bool selected = !algorithm.empty() && algorithm.back() == '*';
                if (selected) {
                    algorithm.pop_back();
                }
                if (algorithm == "SHA-256") {
                    // HASH with SHA-256 wins at once, over an XSHA256 line before or after it.
                    return HashOffer{HashCommand::Hash, selected};
                }
            }
        } else if (name == "XSHA256") {
            offer.command = HashCommand::Xsha256;
        }
    }
    return offer;
}

bool ReplyDigest(const std::vector<std::string> &lines, std::string *digest) {
    for (size_t i = 0; i < lines.size(); ++i) {
        // Past the reply code, "213 " or "213-".
        const std::string text = i == 0 && lines[i].size() >= 4 ? lines[i].substr(4) : lines[i];
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = std::min(text.find(' ', start), text.size());
            const std::string word = text.substr(start, end - start);
            // The first word of exactly 64 hexadecimal digits anywhere in the reply is taken, and
            // it is returned in lower case.
            if (word.size() == kSha256Digits &&
                word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                *digest = word;
                for (char &c : *digest) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
                return true;
            }
            start = end + 1;
        }
    }
    return false;
}

bool SizeReplySize(const char *reply, long long *size) {
    const char *end = nullptr;
    long long value = 0;
    // "213 1048576\r\n" gives 1048576; anything after the digits other than line-end characters,
    // such as a space, refuses the reply, and so does a leading sign.
    if (strncmp(reply, "213 ", 4) != 0 || !ByteCount(reply + 4, &value, &end) ||
        strspn(end, "\r\n") != strlen(end)) {
        return false;
    }
    *size = value;
    return true;
}

bool MlstSize(const std::vector<std::string> &lines, long long *size) {
    for (const std::string &line : lines) {
        // The facts line starts with a space; its facts end at the blank
        // before the path.
        if (line.empty() || line[0] != ' ') {
            continue;
        }
        // For " type=file;size=4096; /img.bin" the facts are "type=file;size=4096;"; only facts
        // closed by a semicolon are looked at.
        const std::string facts = line.substr(1, line.find(' ', 1) - 1);
        for (size_t from = 0, semicolon; (semicolon = facts.find(';', from)) != std::string::npos;
             from = semicolon + 1) {
            const std::string fact = facts.substr(from, semicolon - from);
            const char *end = nullptr;
            long long value = 0;
            // The fact name matches in any case, and its value must be digits only.
            if (fact.size() > 5 && strncasecmp(fact.c_str(), "size=", 5) == 0 &&
                ByteCount(fact.c_str() + 5, &value, &end) && *end == '\0') {
                *size = value;
                return true;
            }
        }
    }
    return false;
}

bool OpeningReplySize(const char *reply, long long *size) {
    // Every parenthesis is tried, so "150 Opening (binary) for x (1234 bytes)." still gives 1234.
    for (const char *open = strchr(reply, '('); open != nullptr; open = strchr(open + 1, '(')) {
        const char *end = nullptr;
        long long value = 0;
        if (ByteCount(open + 1, &value, &end) && strncmp(end, " bytes)", 7) == 0) {
            *size = value;
            return true;
        }
    }
    return false;
}

int ReplyCode(const std::string &line) {
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2]))) {
        return 0;
    }
    // "550 No such file" gives 550; 0 means the line has no code and never stands for a real one.
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool CommandNotOffered(int code) {
    // 500, 502 and 504 are the replies for an unrecognized command, a command not implemented, and
    // a parameter not implemented.
    return code == 500 || code == 502 || code == 504;
}

}  // namespace meterupgrade

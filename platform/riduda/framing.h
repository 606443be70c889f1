// The framing of the meter's replies (docs/remote-protocol.md) as pure
// functions of bytes: lines taken out of what was received, prompts told
// from data lines, and a reply read up to the prompt that carries its
// request's tag. Nothing here touches a socket or a clock, so the fuzz target
// fuzz_reply_framing drives it directly.
#ifndef METER_UPGRADE_PLATFORM_RIDUDA_FRAMING_H
#define METER_UPGRADE_PLATFORM_RIDUDA_FRAMING_H

#include <stddef.h>

namespace riduda {

// Longest command either side may send, not counting its tag and the CR LF
// or LF that ends it.
constexpr size_t kMaxLine = 4096;
// Room for "#<tag> " before a command: '#', ten digits, a blank.
constexpr size_t kMaxTagPrefix = 12;
// Longest line the meter may send, without its line end.
constexpr size_t kLongestLine = kMaxLine + kMaxTagPrefix;
// Most data lines a reply may carry before its prompt.
constexpr int kMaxDataLines = 64;
// Tags run from 1 to kLastTag and then start again: far more lines than one
// reply wait could ever leave in flight.
constexpr unsigned kLastTag = 999999999;

// What the meter sent and no line has taken yet: room for one line at its
// longest with CR LF, plus whatever arrives after it in the same read.
struct LineBuffer {
    static constexpr size_t kSize = 2 * (kLongestLine + 2);
    size_t buffered = 0;
    char bytes[kSize];
};

enum class LineResult {
    Taken,     // a line was taken out of the buffer
    NeedMore,  // no complete line yet: read more into FreeSpace
    Broken,    // a line too long or with a NUL byte: the framing is lost
};

// Takes the first line out of `buffer` into `line` (kLongestLine + 1 bytes,
// zero-terminated), without its LF and a CR right before it. A line is
// broken as soon as the bytes buffered for it show it: more than
// kLongestLine + 1 bytes without a line end (one more than the longest, for
// a CR still waiting for its LF), or a NUL byte.
LineResult TakeLine(LineBuffer &buffer, char *line, size_t *length);

// Where the next bytes received go, and how many fit. While TakeLine asks for
// more there is always room for a whole line.
char *FreeSpace(LineBuffer &buffer);
size_t FreeRoom(const LineBuffer &buffer);

// The outcome a prompt line tells.
enum class Prompt {
    Accepted,  // "=>"
    Refused,   // "?>"
    Failed,    // "!>"
};

// True when `line` is a prompt: "=>", "?>" or "!>" and the tag it repeats
// (possibly none). Sets *prompt and points *tag at the digits after the sign.
bool IsPrompt(const char *line, size_t length, Prompt *prompt, const char **tag, size_t *tagLength);

// The tag after `tag`.
unsigned NextTag(unsigned tag);

// Writes "#<tag> " into `prefix` (kMaxTagPrefix + 1 bytes); returns its length.
size_t FormatTag(unsigned tag, char *prefix);

// A reply being read: the request's tag, and the data lines since the last
// prompt, the first of them kept.
struct ReplyReader {
    explicit ReplyReader(unsigned tag) : tag(tag) {}
    unsigned tag;
    int dataLines = 0;
    size_t firstLength = 0;
    char first[kLongestLine + 1] = {};
};

enum class ReplyResult {
    Reading,   // the line was a data line or another reply's prompt
    Answered,  // the prompt with the request's tag: *prompt tells the outcome
    Broken,    // more than kMaxDataLines data lines before a prompt
};

// Takes one line of what the meter sent into the reply. A prompt without the
// request's tag ends some other reply (a stray, a duplicate, or the answer to
// another line), so it and the data lines before it are passed over. Once
// Answered, dataLines and first describe the reply's data lines.
ReplyResult TakeReplyLine(ReplyReader &reader, const char *line, size_t length, Prompt *prompt);

}  // namespace riduda

#endif  // METER_UPGRADE_PLATFORM_RIDUDA_FRAMING_H

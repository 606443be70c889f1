// Fuzz target: the remote-interface library's reply framing, as a pure
// function of bytes, without sockets. The input's first byte sets how many
// bytes each read brings (high bit set: as many as fit; else 1 to 128), its
// second byte the tag of the first request (1 to 256); the rest is what the
// meter sends. The bytes go through the library's LineBuffer read by read,
// and each line into a ReplyReader; every reply answered starts the next,
// for the following tag, as the replies to a write of several lines do.
//
// What comes out (each reply's outcome, its data lines and the first of
// them, then the end of the input or broken framing) must equal what a plain
// model of docs/remote-protocol.md's framing makes of the whole input at
// once: so how the bytes were split into reads changes nothing, and no line
// or reply is taken wrongly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/riduda/framing.h"
#include "tests/fuzz/fuzz_support.h"

using meterupgrade::Require;
using namespace riduda;

namespace {

std::string Outcome(Prompt prompt, int dataLines, const std::string &first) {
    const char *sign = prompt == Prompt::Accepted ? "=>" : prompt == Prompt::Refused ? "?>" : "!>";
    return std::string(sign) + " " + std::to_string(dataLines) + " " + first;
}

// The library's framing, fed `read` bytes at a time.
std::vector<std::string> Framed(const std::string &input, size_t read, unsigned tag) {
    std::vector<std::string> events;
    LineBuffer buffer;
    ReplyReader reader(tag);
    char line[kLongestLine + 1];
    size_t length = 0;
    size_t given = 0;
    for (;;) {
        switch (TakeLine(buffer, line, &length)) {
            case LineResult::Broken: events.push_back("broken"); return events;
            case LineResult::NeedMore: {
                if (given == input.size()) {
                    events.push_back("end");
                    return events;
                }
                Require(FreeRoom(buffer) > 0, "a line that needs more bytes has room for them");
                const size_t size = std::min({read, FreeRoom(buffer), input.size() - given});
                memcpy(FreeSpace(buffer), input.data() + given, size);
                buffer.buffered += size;
                given += size;
                continue;
            }
            case LineResult::Taken: break;
        }
        Require(length <= kLongestLine && line[length] == '\0', "a line fits and ends in a zero");
        Require(memchr(line, '\0', length) == nullptr, "a line holds no NUL");
        Prompt prompt;
        switch (TakeReplyLine(reader, line, length, &prompt)) {
            case ReplyResult::Broken: events.push_back("broken"); return events;
            case ReplyResult::Answered:
                Require(reader.dataLines <= kMaxDataLines, "a reply has at most its data lines");
                events.push_back(
                    Outcome(prompt, reader.dataLines, std::string(reader.first, reader.firstLength)));
                reader = ReplyReader(NextTag(reader.tag));
                break;
            case ReplyResult::Reading: break;
        }
    }
}

// The same framing, told plainly over the whole input.
std::vector<std::string> Modelled(const std::string &input, unsigned tag) {
    std::vector<std::string> events;
    int dataLines = 0;
    std::string first;
    size_t start = 0;
    for (;;) {
        const size_t end = input.find('\n', start);
        if (end == std::string::npos) {
            const std::string rest = input.substr(start);
            const bool broken = rest.size() > kLongestLine + 1 || rest.find('\0') != std::string::npos;
            events.push_back(broken ? "broken" : "end");
            return events;
        }
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > kLongestLine || line.find('\0') != std::string::npos) {
            events.push_back("broken");
            return events;
        }
        const bool prompt =
            line.size() >= 2 && line[1] == '>' && std::string("=?!").find(line[0]) != std::string::npos;
        if (!prompt) {
            if (++dataLines > kMaxDataLines) {
                events.push_back("broken");
                return events;
            }
            if (dataLines == 1) {
                first = line;
            }
            continue;
        }
        if (line.substr(2) == std::to_string(tag)) {
            const Prompt kind = line[0] == '='   ? Prompt::Accepted
                                : line[0] == '?' ? Prompt::Refused
                                                 : Prompt::Failed;
            events.push_back(Outcome(kind, dataLines, first));
            tag = NextTag(tag);
        }
        dataLines = 0;
        first.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t read = (data[0] & 0x80) != 0 ? LineBuffer::kSize : 1 + data[0];
    const unsigned tag = 1u + data[1];
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);
    Require(Framed(input, read, tag) == Modelled(input, tag),
            "the framing read by read takes what the whole input holds");
    return 0;
}

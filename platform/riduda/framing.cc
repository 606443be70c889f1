/*
 * Splits what the meter sends into lines and follows one request's reply up to its tagged prompt.
 * The caller fills a LineBuffer at FreeSpace, up to FreeRoom bytes, and TakeLine takes lines off
 * its front. Each line then goes to TakeReplyLine, which uses IsPrompt to find prompts and counts
 * data lines until the prompt that carries the reader's tag. NextTag and FormatTag make the tags
 * sent before commands.
 */
#include "platform/riduda/framing.h"

#include <stdio.h>
#include <string.h>

namespace riduda {

LineResult TakeLine(LineBuffer &buffer, char *line, size_t *length) {
    const void *end = memchr(buffer.bytes, '\n', buffer.buffered);
    if (end == nullptr) {
        // All buffered bytes belong to the line being read.
        if (buffer.buffered > kLongestLine + 1 || memchr(buffer.bytes, '\0', buffer.buffered) != nullptr) {
            return LineResult::Broken;
        }
        return LineResult::NeedMore;
    }
    // taken counts the LF as well. With "=>7\r\nX" buffered, the LF is at index 4, so taken is 5,
    // size drops from 4 to 3 once the CR is removed, and "X" stays buffered.
    const size_t taken = static_cast<size_t>(static_cast<const char *>(end) - buffer.bytes) + 1;
    size_t size = taken - 1;
    if (size > 0 && buffer.bytes[size - 1] == '\r') {
        --size;
    }
    if (size > kLongestLine || memchr(buffer.bytes, '\0', size) != nullptr) {
        return LineResult::Broken;
    }
    memcpy(line, buffer.bytes, size);
    line[size] = '\0';
    *length = size;
    buffer.buffered -= taken;
    // The rest moves to the front so that FreeSpace stays right after it. A Broken result leaves
    // the buffer untouched.
    memmove(buffer.bytes, buffer.bytes + taken, buffer.buffered);
    return LineResult::Taken;
}

char *FreeSpace(LineBuffer &buffer) {
    return buffer.bytes + buffer.buffered;
}

size_t FreeRoom(const LineBuffer &buffer) {
    // After NeedMore at most kLongestLine + 1 bytes are buffered, which leaves kLongestLine + 3
    // free: room for a whole line with its CR LF.
    return LineBuffer::kSize - buffer.buffered;
}

bool IsPrompt(const char *line, size_t length, Prompt *prompt, const char **tag, size_t *tagLength) {
    if (length < 2 || line[1] != '>') {
        return false;
    }
    switch (line[0]) {
        case '=': *prompt = Prompt::Accepted; break;
        case '?': *prompt = Prompt::Refused; break;
        case '!': *prompt = Prompt::Failed; break;
        default: return false;
    }
    *tag = line + 2;
    *tagLength = length - 2;
    return true;
}

unsigned NextTag(unsigned tag) {
    // Wraps from kLastTag, or from any value above it, back to 1; 0 also gives 1.
    return tag >= kLastTag ? 1 : tag + 1;
}

size_t FormatTag(unsigned tag, char *prefix) {
    return static_cast<size_t>(snprintf(prefix, kMaxTagPrefix + 1, "#%u ", tag));
}

ReplyResult TakeReplyLine(ReplyReader &reader, const char *line, size_t length, Prompt *prompt) {
    if (length > kLongestLine) {
        return ReplyResult::Broken;
    }
    const char *tag = nullptr;
    size_t tagLength = 0;
    Prompt kind;
    if (IsPrompt(line, length, &kind, &tag, &tagLength)) {
        char expected[kMaxTagPrefix];
        const int expectedLength = snprintf(expected, sizeof expected, "%u", reader.tag);
        // Only exact digits match, so "=>07" and "=>70" are not the answer to tag 7.
        if (tagLength == static_cast<size_t>(expectedLength) && memcmp(tag, expected, tagLength) == 0) {
            *prompt = kind;
            return ReplyResult::Answered;
        }
        // Another reply's prompt ends that reply's data lines, so they are forgotten and the count
        // starts over.
        reader.dataLines = 0;
        reader.firstLength = 0;
        reader.first[0] = '\0';
        return ReplyResult::Reading;
    }
    if (++reader.dataLines > kMaxDataLines) {
        return ReplyResult::Broken;
    }
    // Only the first data line is kept. length is at most kLongestLine here, so it fits first
    // along with its NUL.
    if (reader.dataLines == 1) {
        memcpy(reader.first, line, length);
        reader.first[length] = '\0';
        reader.firstLength = length;
    }
    return ReplyResult::Reading;
}

}  // namespace riduda

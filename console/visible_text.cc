/*
 * Escapes every byte that could act on a terminal and passes printable ASCII and valid UTF-8
 * through byte for byte. VisibleText walks the bytes and, for any byte at or above 0x80, asks
 * Utf8SequenceLength whether a whole acceptable sequence starts there; if not, it escapes bytes
 * one at a time.
 */
#include "console/visible_text.h"

#include <stdio.h>

namespace meterupgrade {

namespace {

void AppendEscape(std::string *out, unsigned char byte) {
    // Four characters (a backslash, an x and two hex digits) plus the terminating NUL.
    char escape[5];
    snprintf(escape, sizeof escape, "\\x%02x", byte);
    out->append(escape);
}

}  // namespace

size_t Utf8SequenceLength(const unsigned char *text, size_t left) {
    const unsigned char lead = text[0];
    size_t length;
    unsigned int lowest;  // the smallest code point this length may carry
    unsigned int point;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, lowest = 0x80, point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, lowest = 0x800, point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, lowest = 0x10000, point = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (text[i] & 0x3f);
    }
    // Worked example: e2 82 ac builds 0x2, then 0x82, then 0x20ac, which is at least 0x800, so the
    // result is 3. For e0 80 80 the value is 0, which is below 0x800, so it is refused as
    // overlong.
    if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return 0;
    }
    // U+0080 to U+009F are the C1 controls, written as two bytes.
    if (point >= 0x80 && point <= 0x9f) {
        return 0;
    }
    return length;
}

std::string VisibleText(std::string_view text, bool keepLineEnds) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t length = text.size();
    std::string out;
    // Only a lower bound, since each escaped byte grows to four characters.
    out.reserve(length);
    for (size_t i = 0; i < length;) {
        const unsigned char byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte == '\n' && keepLineEnds) {
            out.push_back('\n');
            ++i;
        } else if (byte < 0x80) {
            AppendEscape(&out, byte);  // C0 controls and DEL
            ++i;
        } else if (size_t sequence = Utf8SequenceLength(bytes + i, length - i); sequence > 0) {
            out.append(text.data() + i, sequence);
            i += sequence;
        } else {
            // Each byte of a C1 control or of invalid UTF-8 is shown.
            const size_t c1 =
                (byte == 0xc2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f) ? 2 : 1;
            for (size_t k = 0; k < c1; ++k) {
                AppendEscape(&out, bytes[i + k]);
            }
            i += c1;
        }
    }
    return out;
}

}  // namespace meterupgrade

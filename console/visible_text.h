// Text that came from the network (the meter's version items, FTP replies),
// made safe to print: a peer must not be able to move the cursor, clear the
// screen, set the window title or write the operator's clipboard.
#ifndef METER_UPGRADE_CONSOLE_VISIBLE_TEXT_H
#define METER_UPGRADE_CONSOLE_VISIBLE_TEXT_H

#include <string>
#include <string_view>

namespace meterupgrade {

// `text` with every control character shown as a
// visible escape ("\x1b"): C0 controls (a line end too, unless keepLineEnds),
// DEL, the C1 range, and every byte that is not part of valid UTF-8. A
// backslash stays as it is. Printable ASCII and valid UTF-8 come out
// unchanged, byte for byte.
std::string VisibleText(std::string_view text, bool keepLineEnds = false);

// Length of the valid UTF-8 sequence of two to four bytes at text (at most
// `left` bytes), or 0 when the bytes there are not one: ASCII, a stray
// continuation byte, an overlong form, a surrogate, a code point beyond
// U+10FFFF, a C1 control or a sequence cut short.
size_t Utf8SequenceLength(const unsigned char *text, size_t left);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CONSOLE_VISIBLE_TEXT_H

/*
 * Turns the version items read from a meter into one line of JSON. JsonString walks the text byte
 * by byte, copying valid UTF-8 through whole and escaping everything else. InfoJson quotes the
 * host and every item with JsonString. It then looks up the serial and both firmware versions with
 * ItemValue, and JsonValue writes null for any of them that is missing.
 */
#include "info/info_json.h"

#include <stdio.h>

#include "console/visible_text.h"
#include "info/version_items.h"

namespace meterupgrade {

namespace {

void AppendCodeUnit(std::string *out, unsigned char byte) {
    char escape[7];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    out->append(escape);
}

std::string JsonValue(const std::optional<std::string> &value) {
    return value ? JsonString(*value) : "null";
}

}  // namespace

std::string JsonString(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = bytes[i];
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte < 0x20 || byte == 0x7f) {
            AppendCodeUnit(&out, byte);
            ++i;
        } else if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (size_t sequence = Utf8SequenceLength(bytes + i, text.size() - i); sequence > 0) {
            out.append(text.data() + i, sequence);
            i += sequence;
        } else {
            // "\xff" as text: its backslash escaped for JSON.
            out.append("\\");
            // Only this one byte goes through VisibleText, so the byte after it is checked again
            // on its own.
            out.append(VisibleText(text.substr(i, 1)));
            ++i;
        }
    }
    out.push_back('"');
    return out;
}

std::string InfoJson(const char *host, int port, const std::vector<std::string> &items) {
    std::string out = "{\"host\":" + JsonString(host) + ",\"port\":" + std::to_string(port) + ",\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out.append(JsonString(items[i]));
    }
    // An item repeated with another value stays in the items array, but this field and the two
    // after it take the first match.
    out.append("],\"serial\":" + JsonValue(ItemValue(items, "SN")));
    out.append(",\"inguard\":" + JsonValue(ItemValue(items, "Inguard")));
    out.append(",\"outguard\":" + JsonValue(ItemValue(items, "Outguard")));
    out.append("}\n");
    return out;
}

}  // namespace meterupgrade

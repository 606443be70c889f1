// meter-info's --json output: one JSON object on one line.
#ifndef METER_UPGRADE_INFO_INFO_JSON_H
#define METER_UPGRADE_INFO_INFO_JSON_H

#include <string>
#include <string_view>
#include <vector>

namespace meterupgrade {

// `text` as a JSON string, quotes included. '"' and '\' are escaped, control
// characters (below U+0020, and DEL) written as \u00XX; valid UTF-8 stays as
// it is. A byte that is not part of valid UTF-8 (JSON cannot carry it), or
// of a C1 control, is made visible first, as VisibleText shows it: "\xff".
std::string JsonString(std::string_view text);

// {"host":...,"port":...,"items":[...],"serial":...,"inguard":...,"outguard":...}
// with a line end. serial, inguard and outguard are the values of the items
// "SN ...", "Inguard ..." and "Outguard ...", or null when no item names them.
std::string InfoJson(const char *host, int port, const std::vector<std::string> &items);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_INFO_INFO_JSON_H

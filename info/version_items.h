// What a meter's version items name: the serial number and the firmware
// versions of the Inguard and the Outguard ("SN 58310042", "Inguard 1.12",
// "Outguard 3.07").
#ifndef METER_UPGRADE_INFO_VERSION_ITEMS_H
#define METER_UPGRADE_INFO_VERSION_ITEMS_H

#include <optional>
#include <string>
#include <vector>

namespace meterupgrade {

// The rest of the first item that starts with `name` and a blank: "1.12" of
// "Inguard 1.12" for "Inguard". None when no item does, or when the rest is
// empty. Names are matched exactly, case and all.
std::optional<std::string> ItemValue(const std::vector<std::string> &items, const char *name);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_INFO_VERSION_ITEMS_H

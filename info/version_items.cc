/*
 * Finds a named item's value with a linear search for the first exact name-and-blank prefix.
 */
#include "info/version_items.h"

#include <string.h>

namespace meterupgrade {

std::optional<std::string> ItemValue(const std::vector<std::string> &items, const char *name) {
    const size_t length = strlen(name);
    for (const std::string &item : items) {
        // "Inguard" and "Inguard " give none, and "Inguardian 9" misses.
        if (item.size() > length + 1 && item.compare(0, length, name) == 0 && item[length] == ' ') {
            return item.substr(length + 1);
        }
    }
    return std::nullopt;
}

}  // namespace meterupgrade

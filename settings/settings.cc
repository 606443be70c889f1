/*
 * Defines the one settings record that the run's stages share.
 */
#include "settings/settings.h"

namespace meterupgrade {

// Starts from the member defaults, such as port 3490 and localFiles 1.
UpgradeSettings settings;

}  // namespace meterupgrade

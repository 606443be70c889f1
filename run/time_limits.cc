#include "run/time_limits.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace meterupgrade {

double TimeScale() {
    static const double scale = [] {
        const char *text = getenv("METER_UPGRADE_TIME_SCALE");
        if (text == nullptr || *text == '\0') {
            return 1.0;
        }
        char *end = nullptr;
        const double value = strtod(text, &end);
        return *end == '\0' && isfinite(value) && value > 0 ? value : 1.0;
    }();
    return scale;
}

std::chrono::milliseconds ScaledLimit(double seconds) {
    // Never shorter than a quarter of a second (or the limit itself, when
    // shorter), so that a shortened limit still leaves a loaded machine time
    // for a reply that comes at once.
    const double milliseconds = std::max(seconds * TimeScale(), std::min(seconds, 0.25)) * 1000.0;
    if (milliseconds < 1) {
        return std::chrono::milliseconds(1);
    }
    if (milliseconds > 1e12) {
        return std::chrono::milliseconds(static_cast<long long>(1e12));
    }
    // Rounded, not cut: 60 s at 0.03 is 1.8 s, not 1.799 s.
    return std::chrono::milliseconds(llround(milliseconds));
}

}  // namespace meterupgrade

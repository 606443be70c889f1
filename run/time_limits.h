// Time limits of the run's network waits. Every limit is given in seconds at
// its real size; the environment variable METER_UPGRADE_TIME_SCALE, a
// positive decimal factor (default 1), multiplies all of them. It exists for
// tests, which shorten a 600-second wait to a few seconds with 0.01; the
// remote-interface library honours the same variable.
#ifndef METER_UPGRADE_RUN_TIME_LIMITS_H
#define METER_UPGRADE_RUN_TIME_LIMITS_H

#include <chrono>

namespace meterupgrade {

// The factor from METER_UPGRADE_TIME_SCALE, read once; 1 when it is unset or
// not a positive number.
double TimeScale();

// A limit of `seconds` real seconds, scaled, but never below a quarter of a
// second (or the limit itself, when it is shorter).
std::chrono::milliseconds ScaledLimit(double seconds);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_TIME_LIMITS_H

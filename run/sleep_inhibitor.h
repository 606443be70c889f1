// Keeps the PC awake while the meter's front panel is locked: a laptop that
// suspends when its lid is closed, or a shutdown, would cut off a change under
// way on the meter. Holds a logind "block" inhibitor for sleep, shutdown and
// the lid switch, taken over the system bus (sd-bus), as firmware updaters on
// Linux do. Without a system bus or without logind the run goes on as it is,
// and nothing is said; a logind that refuses is said on standard error.
#ifndef METER_UPGRADE_RUN_SLEEP_INHIBITOR_H
#define METER_UPGRADE_RUN_SLEEP_INHIBITOR_H

namespace meterupgrade {

// Asks logind for the inhibitor, waiting at most 5 s (scaled) for the answer,
// and no longer once the run is interrupted; does nothing while one is held.
void InhibitSleep();

// Gives the inhibitor back (closes its descriptor); does nothing when none is
// held.
void AllowSleep();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_SLEEP_INHIBITOR_H

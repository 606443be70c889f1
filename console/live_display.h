// Progress lines on the console: an action announced as text ending in
// "... ", completed on the same line by its result. When standard output is
// a terminal, a live status (bytes moved, time elapsed) can follow the text
// while the action runs; it is erased before the result is printed, so the
// finished line reads the same as when the output goes to a pipe or file.
#ifndef METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H
#define METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H

namespace meterupgrade {

// True when standard output is a terminal; only then is live status shown.
bool LiveDisplayEnabled();

// Prints the action's text and remembers it for redrawing.
void BeginProgressLine(const char *text);

// Shows status after the action's text, replacing the status shown before.
// Does nothing unless live display is enabled.
void ShowProgressStatus(const char *status);

// While the action blocks the run, shows the time elapsed and the reminder
// after its text once a second, from a display thread that writes only to
// the terminal. Does nothing unless live display is enabled.
void StartElapsedStatus(const char *reminder);

// Erases any live status (stopping the display thread first) and completes
// the line with the result, e.g. "done.\n".
void EndProgressLine(const char *result);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H

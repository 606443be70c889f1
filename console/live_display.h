// Progress lines on the console: an action announced as text ending in
// "... ", completed on the same line by its result. When standard output is
// a terminal, a live status (bytes moved, time elapsed) can follow the text
// while the action runs; it is erased before the result is printed, so the
// finished line reads the same as when the output goes to a pipe or file.
// The status is cut to the terminal's width (read again after SIGWINCH) so
// that the line never reaches the last column and never wraps, and it is
// drawn only while the process is in the terminal's foreground process group.
// Every call is safe from the main thread and from the run's monitor's output
// thread; the display's state has a lock of its own, never held while the
// monitor's is. While a progress line is open, nothing else writes to the
// terminal: standard error goes through PrintErrorLine.
#ifndef METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H
#define METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H

namespace meterupgrade {

// True when standard output is a terminal that can redraw a line: TERM is
// set and not "dumb". Only then is live status shown.
bool LiveDisplayEnabled();

// Prints the action's text and remembers it for redrawing.
void BeginProgressLine(const char *text);

// Shows status after the action's text, replacing the status shown before.
// Does nothing unless live display is enabled.
void ShowProgressStatus(const char *status);

// While the action blocks the run, shows the time elapsed and the reminder
// after its text once a second, from a job of the run's monitor. Does
// nothing unless live display is enabled.
void StartElapsedStatus(const char *reminder);

// Erases any live status (stopping the elapsed time's job first) and
// completes the line with the result, e.g. "done.\n".
void EndProgressLine(const char *result);

// Writes `line` (ending in a line end) on standard error, after all of
// standard output so far. While a progress line is open on the live display,
// its row is erased first and drawn again after, as ninja's
// LinePrinter::PrintOnNewLine does, so that a terminal showing both streams
// reads as standard output's transcript with the line on a row of its own.
// The only way to standard error while the live display may be drawing.
// When standard error shares standard output's file and the live display is
// off (2>&1 into a log), a line that arises while a progress line is open is
// held back and written right after the line's result.
void PrintErrorLine(const char *line);

// Makes PrintErrorLine the printer of every cause line (run/cause.h); called
// first thing in main.
void UseLiveDisplayForErrors();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CONSOLE_LIVE_DISPLAY_H

// Why a run failed, for the operator and for logs: one line on standard
// error in the style of err(3), "meter-upgrade: STOR /usr/bin/zfp.new: 553
// Could not create file.". Standard output, the console's fixed texts, is
// never touched by it.
#ifndef METER_UPGRADE_RUN_CAUSE_H
#define METER_UPGRADE_RUN_CAUSE_H

namespace meterupgrade {

// Prints the program's name, ": ", the formatted text and a line end on
// standard error, through the printer, after what the run's monitor has
// still to show. Standard output is flushed first, so that on a shared
// terminal or log the cause follows the progress line it explains. Text from
// the network must be passed through VisibleText() by the caller.
void PrintCause(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Keeps the cause of a failure met deep in a step, to be printed by ExitRun
// once the step has printed its own failure lines, so that a log reads the
// progress line, its result and then the cause. Only the first is kept: it
// is the root of what followed.
void RecordCause(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints the recorded cause, if any, as PrintCause does, and forgets it.
void PrintRecordedCause();

// Writes a whole line (ending in a line end) on standard error, after all of
// standard output so far. The console sets its own at start-up, which keeps
// a live status row whole; until then, and in tools without one, the line
// goes out as it is.
using ErrorLinePrinter = void (*)(const char *line);
void SetErrorLinePrinter(ErrorLinePrinter printer);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_CAUSE_H

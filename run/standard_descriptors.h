// Standard input, output and error as the run relies on them. A process
// started with one of them closed (">&-", some service managers and cron
// set-ups) would hand that number to the next file or socket it opens: the
// remote interface's socket would become descriptor 1, and the console text
// would go to the meter as command lines.
#ifndef METER_UPGRADE_RUN_STANDARD_DESCRIPTORS_H
#define METER_UPGRADE_RUN_STANDARD_DESCRIPTORS_H

namespace meterupgrade {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called
// first thing in main, before anything else is opened. Returns false when
// one of them could not be filled, and the run must not go on.
bool OpenStandardDescriptors();

// What both programs do first: OpenStandardDescriptors, then SIGPIPE
// ignored, so that a peer closing a connection makes the call fail with its
// cause line instead of killing the process (with the meter's front panel
// locked, maybe). Returns false, with the cause printed, when the process
// must not go on.
bool PrepareProcess();

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_STANDARD_DESCRIPTORS_H

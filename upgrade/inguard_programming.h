// The Inguard programming: the request that has the meter program its
// Inguard from the uploaded image, and, when its answer is lost, the watch
// that waits the programming out rather than leave the meter programming.
#ifndef METER_UPGRADE_UPGRADE_INGUARD_PROGRAMMING_H
#define METER_UPGRADE_UPGRADE_INGUARD_PROGRAMMING_H

namespace meterupgrade {

// Has the meter program its Inguard from the file at `path` in its file
// system, and waits for the end: for the meter's answer, at most
// `timeoutSeconds`. When the answer is lost before then (a broken reply, a
// reset or closed connection), watches the meter on a fresh connection with
// the version request until the programming has visibly ended (the Inguard
// item of the version report differs from the one shown before the upgrade,
// or a meter that held the request while it programmed answers at last) or
// the time from the request is spent. True only when the meter confirmed
// the programming; otherwise the cause line is recorded.
bool ProgramInguard(const char *path, int timeoutSeconds);
// Reads and writes remoteConnection (the library may replace its session).

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_INGUARD_PROGRAMMING_H

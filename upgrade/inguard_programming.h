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
// the version request until the programming has visibly ended (a report
// names an Inguard other than the one shown before the upgrade, or a meter
// that held a request answers at once again) or the time from the request
// is spent. With a build of the library that cannot tell a lost answer from
// a refusal (no RemReplyLost), a failed request is a refusal when the meter
// then answers the version request within its limit, still reporting the
// Inguard shown before; otherwise it is watched likewise. True only when
// the meter confirmed the programming; otherwise the cause line is recorded.
bool ProgramInguard(const char *path, int timeoutSeconds);
// Reads and writes remoteConnection (the library may replace its session).

}  // namespace meterupgrade

#endif  // METER_UPGRADE_UPGRADE_INGUARD_PROGRAMMING_H

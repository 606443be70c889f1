// One run per meter on a PC: two runs against one meter would delete and
// rewrite each other's files. A run holds an exclusive lock named after the
// meter's address from its first confirmation to its end.
//
// The lock is a Unix stream socket bound in the abstract namespace to
// "\0meter-upgrade/<dotted IPv4 address>" and listening (backlog 1), never
// accepting (no thread of the run opens a socket behind its FTP steps'
// backs): every user's run sees the name, the kernel releases it with the
// process, and no file is left behind. A fleet runner tells a busy meter
// from an unreachable one by binding the same name itself: EADDRINUSE means
// busy. The abstract namespace belongs to the network namespace.
#ifndef METER_UPGRADE_RUN_METER_LOCK_H
#define METER_UPGRADE_RUN_METER_LOCK_H

#include <string>

namespace meterupgrade {

// The lock's name for the meter's host text (-t): its host part (without an
// ftplib ":port") resolved as ftplib and the remote-interface library do
// (IPv4), the first address in dotted form. A text that does not resolve
// names itself: two runs with it still exclude each other, and their
// connections fail as they would.
std::string MeterLockName(const char *host);

// Takes the lock for the meter and holds it to the end of the process. When
// another run holds it, says so on standard error, naming that run's PID
// (learnt by connecting, else from /proc, which shows only this user's
// processes unless run as root), and ends the run with ExitConnect, having
// printed nothing more on standard output.
void LockMeter();
// Reads meterHost.

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_METER_LOCK_H

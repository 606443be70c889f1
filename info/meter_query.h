// Reading a meter's version items through its remote interface, the way an
// upgrade starts, but touching nothing: connect, command mode, Wizard mode,
// version request, close. The front panel is left as it is.
#ifndef METER_UPGRADE_INFO_METER_QUERY_H
#define METER_UPGRADE_INFO_METER_QUERY_H

#include <string>
#include <vector>

namespace meterupgrade {

// Reads the version items of the meter at host:port into *items. Returns an
// exit status: ExitOk; ExitConnect when the connection is refused or fails;
// ExitFailed when the command mode, the Wizard mode or the version request
// fails. Every failure writes its cause line on standard error, naming
// what happened as far as the tool can know: a refusal, a reply that did not
// come in time, or one lost with its connection. Once
// connected, it always closes the connection, and it never sends a
// front-panel command: a panel that an upgrade locked stays locked.
int QueryVersionItems(const char *host, int port, std::vector<std::string> *items);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_INFO_METER_QUERY_H

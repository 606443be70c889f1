// The meter's remote interface as the run uses it: connect, command mode,
// Wizard mode, version report, the front panel and the Inguard programming.
#ifndef METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H
#define METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H

#include <string>

#include "remote/riduda.h"

namespace meterupgrade {

enum FrontPanelRequest {
    PanelRelease = 0,          // back to local control
    PanelLockAndAnnounce = 1,  // locked, with "UPGRADING..." on the display
};

// Connects to the remote interface, switches to the command mode, enters the
// Wizard mode and prints the version report. The Outguard can travel without
// it: in mode "og" a refused connection or Wizard mode is reported and the
// run goes on.
// Reads meterHost, port, mode, wizardPassword; sets remoteConnection, and
// remoteUsable to 0 when the connection is refused.
void OpenRemoteConnection();

// Sends the commands of the request while the remote connection is usable;
// nothing otherwise. Every command is sent whatever became of the one before.
// The lock: a "syst:rwl" the meter did not confirm is sent once more (on a
// fresh connection when its reply was lost), and when that is not confirmed
// either, standard error says once that the panel may not be locked; the
// run goes on. The release: once the lock was sent, a "syst:loc" the meter
// did not confirm is sent once more on a fresh connection. Returns false
// when the meter did not confirm one of the commands; the release reports
// false only once this run has sent the lock.
// Reads remoteUsable and remoteConnection; the release's second try
// replaces remoteConnection.
bool SetFrontPanel(FrontPanelRequest request);

// Shutdown's clean-ups, in this order: the front panel's release once the
// library's waits can no longer be ended by a signal (the release goes out
// and is awaited whatever came), saying on standard error when the meter did
// not confirm it; and the close of the remote connection (RemQuit).
void ReleaseFrontPanel();
void CloseRemoteConnection();

// The version text of the report printed before the upgrade; empty when the
// meter gave none.
const std::string &ShownVersion();

// The primitives the steps above are made of, for meter-info and the Inguard
// programming too. Each acts on the connection it is given.

// Before a request that waits for its reply: how long it may wait, seconds.
void SetReplyTimeout(RemoteConnection *connection, int seconds);

// Sends a command text ("L1\n") through RemWrite; non-zero when the meter
// accepted every line of it.
int SendCommand(RemoteConnection *connection, const char *text);

// The version text with its terminating zero fits in this many bytes.
constexpr int kVersionTextSize = 501;

// Enters the Wizard mode with the built-in password, waiting for the reply
// at most the preparation's reply limit; false when the meter refused it or
// did not answer.
bool EnterWizardMode(RemoteConnection *connection);

// Asks for the version text into `version` (kVersionTextSize bytes, always
// zero-terminated), waiting at most the preparation's reply limit; false when
// the meter gave none.
bool ReadVersionText(RemoteConnection *connection, char *version);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H

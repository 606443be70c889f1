// The meter's remote interface as the run uses it: connect, command mode,
// Wizard mode, version report, and the front panel.
#ifndef METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H
#define METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H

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
// nothing otherwise. Every command is sent whatever became of the one before;
// returns false when the meter did not confirm one of them, which the lock
// step ignores and the release reports.
// Reads remoteUsable and remoteConnection.
bool SetFrontPanel(FrontPanelRequest request);

// Before a request that waits for its reply: how long it may wait, seconds.
void SetReplyTimeout(int seconds);

// The primitives the steps above are made of, for meter-info too. Each acts
// on settings.remoteConnection.

// Sends a command text ("L1\n") through RemWrite; non-zero when the meter
// accepted every line of it.
int SendCommand(const char *text);

// The version text with its terminating zero fits in this many bytes.
constexpr int kVersionTextSize = 501;

// Enters the Wizard mode with settings.wizardPassword, waiting for the reply
// at most the preparation's reply limit; false when the meter refused it or
// did not answer.
bool EnterWizardMode();

// Asks for the version text into `version` (kVersionTextSize bytes, always
// zero-terminated), waiting at most the preparation's reply limit; false when
// the meter gave none.
bool ReadVersionText(char *version);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_REMOTE_REMOTE_CONNECTION_H

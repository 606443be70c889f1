// The meter's remote interface as the run uses it: connect, command mode,
// Wizard mode, version report, the front panel and the Inguard programming.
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

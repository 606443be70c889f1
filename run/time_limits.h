// Time limits of the run, every one named here in the order of the TIME
// LIMITS table of meter-upgrade(1). Every limit is given in seconds at its
// real size; the environment variable METER_UPGRADE_TIME_SCALE, a positive
// decimal factor (default 1), multiplies all of them (a rate is not a limit
// and is not scaled). It exists for tests, which shorten a 600-second wait to
// a few seconds with 0.01; the remote-interface library honours the same
// variable for the limits it applies.
#ifndef METER_UPGRADE_RUN_TIME_LIMITS_H
#define METER_UPGRADE_RUN_TIME_LIMITS_H

#include <chrono>

namespace meterupgrade {

// On each FTP connection, the file server's and the meter's:
// connecting and the server's greeting;
constexpr double kFtpConnectSeconds = 30;
// the reply to one command, a data connection opening, and a transfer's
// final reply once the last byte has reached the server;
constexpr double kFtpReplySeconds = 60;
// a transfer moving no byte at all; also the window over which its rate is
// measured against the floor below;
constexpr double kFtpNoProgressSeconds = 120;
// the floor, in bytes per second: a transfer that moves fewer than this
// many bytes in a whole no-progress window is cut as stalled. A 9.6 kbit/s
// link moves about 1200.
constexpr double kFtpSpeedFloorBytesPerSecond = 100;
// the reply to QUIT as the run ends.
constexpr double kFtpQuitSeconds = 5;

// While the meter programs its Inguard: how often PWD keeps the meter's FTP
// control connection alive, well inside the five idle minutes after which
// common FTP servers close one.
constexpr double kKeepAliveSeconds = 60;

// The remote interface's waits, applied by the library (which scales them
// itself): connecting, each reply, and the Inguard's programming.
constexpr int kRemoteConnectSeconds = 10;
constexpr int kRemoteReplySeconds = 5;
constexpr int kInguardProgrammingSeconds = 600;
// After a lost answer to the Inguard request: how often the version request
// asks whether the programming has ended. A version request that waited
// longer than this was held by a meter busy with its flash; a prompt answer
// after one shows the programming over.
constexpr double kInguardWatchPeriodSeconds = 5;

// logind's answer to the request for the sleep inhibitor.
constexpr double kInhibitorAnswerSeconds = 5;

// The factor from METER_UPGRADE_TIME_SCALE, read once; 1 when it is unset or
// not a positive number.
double TimeScale();

// A limit of `seconds` real seconds, scaled, but never below a quarter of a
// second (or the limit itself, when it is shorter).
std::chrono::milliseconds ScaledLimit(double seconds);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_RUN_TIME_LIMITS_H

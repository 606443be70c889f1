// The one record that carries a run's settings, paths, switches and open
// connections from one stage to the next.
#ifndef METER_UPGRADE_SETTINGS_SETTINGS_H
#define METER_UPGRADE_SETTINGS_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

// The remote-interface library's connection record (remote/riduda.h); the
// settings only hold a reference to it.
extern "C" {
struct RemoteConnection;
}

namespace meterupgrade {

// An FTP control connection: ftplib's handle and what the tool keeps of it
// (ftp/ftp_connection.h); the settings only hold a reference to it.
struct FtpConnection;

// What one run upgrades, from the mode word of the command line.
enum UpgradeMode : int32_t {
    ModeUnset = 0,     // the command line has not been read yet
    ModeInguard = 1,   // "ig": the Inguard only
    ModeOutguard = 2,  // "og": the Outguard only
    ModeBoth = 3,      // "igog": both
};

// Room for a typed or staged path: 255 characters and the terminating zero.
constexpr size_t kPathBufferSize = 256;

struct UpgradeSettings {
    // 1: the image paths name files on this PC; 0 (-r): they name files on
    // the FTP file server, which are downloaded first.
    int32_t localFiles = 1;
    // Falls to 0 when the meter's remote interface cannot be reached; the
    // remote commands are attempted only while it is 1.
    int32_t remoteUsable = 1;
    // argv[0], printed in the usage text.
    const char *programName = nullptr;
    // -h: host name or address of the FTP file server.
    const char *ftpHost = nullptr;
    // -l: login name on the FTP file server.
    const char *ftpUser = nullptr;
    // -p: password on the FTP file server.
    const char *ftpPassword = nullptr;
    // The mode word, an UpgradeMode.
    int32_t mode = ModeUnset;
    // Control connection to the FTP file server (-r only).
    FtpConnection *ftpServerConnection = nullptr;
    // Control connection to the meter's own FTP server.
    FtpConnection *meterFtpConnection = nullptr;
    // The meter's remote-interface connection, owned by the library.
    RemoteConnection *remoteConnection = nullptr;
    // -t: host name or address of the meter, for both of its interfaces.
    const char *meterHost = nullptr;
    // The Inguard image: -g, the path prompt or staging. A file on the FTP
    // file server while localFiles is 0 and staging has not run yet.
    // Points into argv or at inguardPathBuffer; never owns memory.
    const char *inguardPath = nullptr;
    // The Outguard image, read the same way as inguardPath.
    const char *outguardPath = nullptr;
    // Storage for a typed or staged Inguard path.
    char inguardPathBuffer[kPathBufferSize] = {};
    // Storage for a typed or staged Outguard path.
    char outguardPathBuffer[kPathBufferSize] = {};
    // 1 when the Inguard is to be upgraded ("ig", "igog").
    int32_t upgradeInguard = 0;
    // 1 when the Outguard is to be upgraded ("og", "igog").
    int32_t upgradeOutguard = 0;
    // -s: 1 skips both confirmation questions; path prompts still appear.
    int32_t silent = 0;
    // -n: port of the meter's remote interface.
    int32_t port = 3490;

    // FTP transfer mode of every download and upload: image.
    static constexpr char transferMode = 'I';
    // The meter's built-in FTP account.
    static constexpr const char *meterFtpUser = "nios";
    static constexpr const char *meterFtpPassword = "kMarlox";
    // The password that opens the meter's Wizard mode.
    static constexpr const char *wizardPassword = "fernquill";
};

// The run's settings; lives for the whole process.
extern UpgradeSettings settings;

}  // namespace meterupgrade

#endif  // METER_UPGRADE_SETTINGS_SETTINGS_H

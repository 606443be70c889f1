/*
 * Drives the command-line readers through a table of argument lists and checks, for each, the exit
 * status, standard error, standard output and the settings left behind. Further tests check the
 * usage text, that the password argument is overwritten, and how the scanner steps through an
 * option cluster. Each test starts with ResetRun, because ParseUpgradeMode does nothing once a
 * mode is set, and the scanner keeps its place in optind between calls.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/getopt.h"
#include "cli/usage.h"
#include "run/exit_status.h"
#include "settings/settings.h"
#include "tests/unit/run_capture.h"

namespace meterupgrade {
namespace {

// The usage text as PrintUsage prints it for the program name meter-upgrade; every rejected case
// must print exactly this to standard output.
const char kUsage[] =
    "Usage:\n"
    "  meter-upgrade <UpgradeMode> <Options>\n"
    "  UpgradeMode: \n"
    "    ig    Upgrade the Inguard only.\n"
    "    og    Upgrade the Outguard only.\n"
    "    igog  Upgrade both the Inguard and the Outguard.\n"
    "  Options: \n"
    "    -t   Hostname or IP address of the meter.\n"
    "  [ -n ] Ethernet port number (as set on the meter); defaults to 3490.\n"
    "  [ -r ] Download firmware files from a FTP server first.\n"
    "  [ -h ] Hostname or IP address of the FTP server (mandatory if using -r).\n"
    "  [ -l ] Login (user) name for the FTP server (mandatory if using -r).\n"
    "  [ -p ] Password for the FTP server (mandatory if using -r).\n"
    "  [ -g ] The Inguard file path.\n"
    "  [ -o ] The Outguard file path.\n"
    "  [ -s ] Disable user confirmation prompts.\n"
    "Examples:\n"
    "<app_name> igog -r -h 198.51.100.20 -l TestUsr -p Fw2Secret -t 192.0.2.10 -n 3491\n"
    "\n"
    "<app_name> og -t 192.0.2.10\n";

// Null options show as "-", so an unset option and an empty one give different lines.
std::string Text(const char *value) {
    return value != nullptr ? value : "-";
}

// The settings a command line produced, in one comparable line.
std::string Describe(const UpgradeSettings &s) {
    // The expected strings number the modes 1 for ig, 2 for og and 3 for igog.
    return "mode=" + std::to_string(s.mode) + " ig=" + std::to_string(s.upgradeInguard) +
           " og=" + std::to_string(s.upgradeOutguard) + " port=" + std::to_string(s.port) +
           " local=" + std::to_string(s.localFiles) + " silent=" + std::to_string(s.silent) +
           " t=" + Text(s.meterHost) + " h=" + Text(s.ftpHost) + " l=" + Text(s.ftpUser) +
           " p=" + Text(s.ftpPassword) + " g=" + Text(s.inguardPath) + " o=" + Text(s.outguardPath);
}

struct Case {
    std::vector<std::string> args;  // after the program name
    int status;                     // kStageReturned when accepted
    std::string diagnostic;         // standard error
    std::string accepted;           // Describe() of the settings when accepted
};

// Where no option sets them, accepted lines expect port 3490 and local=1. In the port cases, "
// +3491x" skips the space, takes the sign and stops at x, giving 3491. "-5" passes because only 0
// is refused. "2147483648" exceeds INT32_MAX and becomes 0, so it is refused like "0" or "port".
const Case kCases[] = {
    // The mode word.
    {{}, ExitUsage, "", ""},
    {{"ig"}, ExitUsage, "", ""},
    {{"IG", "-t", "192.0.2.1"}, ExitUsage, "", ""},
    {{"i", "-t", "192.0.2.1"}, ExitUsage, "", ""},
    {{"igo", "-t", "192.0.2.1"}, ExitUsage, "", ""},
    {{"-t", "192.0.2.1", "ig"}, ExitUsage, "", ""},
    {{"ig", "-t", "192.0.2.1"},
     kStageReturned,
     "",
     "mode=1 ig=1 og=0 port=3490 local=1 silent=0 t=192.0.2.1 h=- l=- p=- g=- o=-"},
    {{"og", "-t", "192.0.2.1"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=3490 local=1 silent=0 t=192.0.2.1 h=- l=- p=- g=- o=-"},
    {{"igog", "-t", "192.0.2.1", "-g", "a.flash", "-o", "b"},
     kStageReturned,
     "",
     "mode=3 ig=1 og=1 port=3490 local=1 silent=0 t=192.0.2.1 h=- l=- p=- g=a.flash o=b"},
    // The port.
    {{"og", "-t", "m", "-n", "0"}, ExitUsage, "", ""},
    {{"og", "-t", "m", "-n", "port"}, ExitUsage, "", ""},
    {{"og", "-n", "3491"}, ExitUsage, "", ""},
    {{"og", "-t", "m", "-n", "-5"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=-5 local=1 silent=0 t=m h=- l=- p=- g=- o=-"},
    {{"og", "-t", "m", "-n", " +3491x"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=3491 local=1 silent=0 t=m h=- l=- p=- g=- o=-"},
    {{"og", "-t", "m", "-n", "-2147483648"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=-2147483648 local=1 silent=0 t=m h=- l=- p=- g=- o=-"},
    {{"og", "-t", "m", "-n", "2147483648"}, ExitUsage, "", ""},
    {{"og", "-t", "m", "-n", "99999999999999999999"}, ExitUsage, "", ""},
    // The file server's options belong with -r.
    {{"igog", "-r", "-t", "m", "-h", "f", "-l", "u"}, ExitUsage, "", ""},
    {{"og", "-rs", "-h", "f", "-l", "u", "-p", "pw", "-tmeter"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=3490 local=0 silent=1 t=meter h=f l=u p=pw g=- o=-"},
    {{"ig", "-t", "m", "-h", "f"},
     kStageReturned,
     "",
     "mode=1 ig=1 og=0 port=3490 local=1 silent=0 t=m h=f l=- p=- g=- o=-"},
    // Scanner diagnostics and what ends the scan.
    {{"og", "-t"}, ExitUsage, "getopt: option requires an argument: t\n", ""},
    {{"ig", "-t", "m", "-x"}, ExitUsage, "getopt: illegal option: x\n", ""},
    {{"ig", "-t", "m", "-s:"}, ExitUsage, "getopt: illegal option: :\n", ""},
    {{"ig", "-t", "m", "word"}, ExitUsage, "", ""},
    {{"ig", "-t", "m", "--", "-s"}, ExitUsage, "", ""},
    {{"ig", "-t", "m", "-"}, ExitUsage, "", ""},
    // An option's argument is the next word, whatever it looks like.
    {{"og", "-t", "-s"},
     kStageReturned,
     "",
     "mode=2 ig=0 og=1 port=3490 local=1 silent=0 t=-s h=- l=- p=- g=- o=-"},
    {{"ig", "-t", "a", "-t", "b", "-o", "unused"},
     kStageReturned,
     "",
     "mode=1 ig=1 og=0 port=3490 local=1 silent=0 t=b h=- l=- p=- g=- o=unused"},
};

class CommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsIntoSettingsOrRejectsWithUsage) {
    const Case &c = GetParam();
    // argv[0] is the program name that PrintUsage puts in its usage line.
    std::vector<std::string> words = {"meter-upgrade"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // argv points into the strings held by words, which outlive both calls; data() gives the
    // writable char* that KeepSecret needs to overwrite a password.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    // A null follows the last word, as in a real argument vector; argc does not count it.
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    ResetRun();
    settings.programName = argv[0];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both readers run inside RunStage, so RejectCommandLine's ExitRun(ExitUsage) yields that
    // status to the test; a command line that passes both readers gives kStageReturned.
    int status = RunStage([&] {
        ParseUpgradeMode(argc, argv.data());
        ParseOptions(argc, argv.data());
    });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.diagnostic);
    // An accepted line prints nothing, and a rejected one prints the usage text; standard error
    // holds only the scanner's diagnostics, if any.
    if (c.status == kStageReturned) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(Describe(settings), c.accepted);
    } else {
        EXPECT_EQ(out, kUsage);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, testing::ValuesIn(kCases));

// programName matches argv[0] in the table test, so the output must equal kUsage.
TEST(UsageTest, NamesTheProgramAndPrintsEveryLine) {
    ResetRun();
    settings.programName = "meter-upgrade";
    testing::internal::CaptureStdout();
    PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
}

// KeepSecret keeps a copy for settings and overwrites each of the six characters in argv with x.
TEST(CommandLineTest, PasswordLeavesTheArgumentVector) {
    ResetRun();
    char program[] = "meter-upgrade", mode[] = "og", r[] = "-r", h[] = "-h", host[] = "f", l[] = "-l",
         user[] = "u", p[] = "-p", password[] = "s3cret", t[] = "-t", meter[] = "m";
    char *argv[] = {program, mode, r, h, host, l, user, p, password, t, meter, nullptr};
    ASSERT_EQ(RunStage([&] {
                  ParseUpgradeMode(11, argv);
                  ParseOptions(11, argv);
              }),
              kStageReturned);
    EXPECT_STREQ(settings.ftpPassword, "s3cret");
    EXPECT_STREQ(password, "xxxxxx");
}

// In "-rst v", r and s are switches inside one word, so optind stays 1 until the cluster ends. t
// takes an argument, and with nothing left in the cluster it takes the next word, v, moving optind
// to 3; after that the scan ends with -1.
TEST(GetoptTest, GroupedSwitchesAdvanceOnlyAtTheEndOfTheCluster) {
    ResetRun();
    char program[] = "p", cluster[] = "-rst", value[] = "v";
    char *argv[] = {program, cluster, value, nullptr};
    EXPECT_EQ(getopt(3, argv, kOptionString), 'r');
    EXPECT_EQ(optind, 1);
    EXPECT_EQ(getopt(3, argv, kOptionString), 's');
    EXPECT_EQ(optind, 1);
    EXPECT_EQ(getopt(3, argv, kOptionString), 't');
    EXPECT_STREQ(optarg, "v");
    EXPECT_EQ(optind, 3);
    EXPECT_EQ(getopt(3, argv, kOptionString), -1);
}

}  // namespace
}  // namespace meterupgrade

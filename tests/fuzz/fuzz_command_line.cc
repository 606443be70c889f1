// Fuzz target: reading the command line. The input is the argument vector
// after the program name, its words separated by NUL bytes; an empty input
// is no word at all. Every input starts from a freshly started process's
// settings and scanner, and the end of a rejected run is caught instead of
// ending the fuzzer.
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "run/exit_status.h"
#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/run_capture.h"

using namespace meterupgrade;

namespace {

// The words of the input, each a writable string of its own: ParseOptions
// overwrites the -p argument in place.
std::vector<std::string> SplitWords(const uint8_t *data, size_t size) {
    std::vector<std::string> words = {"meter-upgrade"};
    if (size == 0) {
        return words;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\0', start);
        words.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return words;
        }
        start = end + 1;
    }
}

// True when `pointer` points into the storage of one of the words.
bool PointsIntoWords(const char *pointer, const std::vector<std::string> &words) {
    std::less_equal<const char *> notAfter;
    for (const std::string &word : words) {
        if (notAfter(word.data(), pointer) && notAfter(pointer, word.data() + word.size())) {
            return true;
        }
    }
    return false;
}

// What an accepted command line guarantees to the stages after it.
void CheckAccepted(const std::vector<std::string> &words) {
    Require(settings.mode == ModeInguard || settings.mode == ModeOutguard || settings.mode == ModeBoth,
            "an accepted command line has a mode");
    Require(settings.upgradeInguard == (settings.mode != ModeOutguard ? 1 : 0) &&
                settings.upgradeOutguard == (settings.mode != ModeInguard ? 1 : 0),
            "the images to upgrade follow the mode");
    Require(settings.meterHost != nullptr && settings.port != 0, "an accepted command line names the meter");
    Require(settings.localFiles == 1 || (settings.ftpHost != nullptr && settings.ftpUser != nullptr &&
                                         settings.ftpPassword != nullptr),
            "-r comes with the file server and its account");
    Require(settings.ftpPassword == nullptr || !PointsIntoWords(settings.ftpPassword, words),
            "the password is kept outside the argument vector");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words = SplitWords(data, size);
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ResetRun();
    settings.programName = argv[0];
    const int status = RunStage([&] {
        ParseUpgradeMode(argc, argv.data());
        ParseOptions(argc, argv.data());
    });
    if (status == kStageReturned) {
        CheckAccepted(words);
    } else {
        Require(status == ExitUsage, "a rejected command line ends the run with the usage status");
    }
    return 0;
}

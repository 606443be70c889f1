// Replays inputs through a fuzz target without libFuzzer, so that any build
// can run the seed corpus and the regression inputs as a test. Each argument
// is a file or a directory, whose files are replayed in name order. Fails
// when a path cannot be read or when no input was found; a broken property
// ends the process through the target itself.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a target; libFuzzer calls it once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool IsDirectory(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The files to replay for one argument, or false when it cannot be read.
bool ListInputs(const std::string &path, std::vector<std::string> *inputs) {
    if (!IsDirectory(path)) {
        inputs->push_back(path);
        return true;
    }
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr) {
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !IsDirectory(path + "/" + name)) {
            names.push_back(path + "/" + name);
        }
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    inputs->insert(inputs->end(), names.begin(), names.end());
    return true;
}

bool Replay(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return false;
    }
    // Never a null pointer, not even for an empty input, as under libFuzzer.
    static const uint8_t kEmpty = 0;
    const uint8_t *data = bytes.empty() ? &kEmpty : reinterpret_cast<const uint8_t *>(bytes.data());
    fprintf(stderr, "replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(data, bytes.size());
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!ListInputs(argv[i], &inputs)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "%s: no input to replay\n", argv[0]);
        return 1;
    }
    for (const std::string &input : inputs) {
        if (!Replay(input)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], input.c_str());
            return 1;
        }
    }
    fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}

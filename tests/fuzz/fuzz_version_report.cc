// Fuzz target: printing the meter's version report. The input is the version
// text as the library leaves it in the tool's buffer: at most 500 bytes,
// ending at its first zero.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "remote/version_report.h"
#include "tests/fuzz/fuzz_support.h"

using namespace meterupgrade;

namespace {

// The most the library may write into the tool's 501-byte buffer.
constexpr size_t kVersionTextMax = 500;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t length = std::min(size, kVersionTextMax);
    const void *zero = length > 0 ? memchr(data, '\0', length) : nullptr;
    if (zero != nullptr) {
        length = static_cast<size_t>(static_cast<const uint8_t *>(zero) - data);
    }
    // Exactly the text and its zero, so that any read past the zero is caught.
    std::unique_ptr<char[]> text(new char[length + 1]);
    if (length > 0) {
        memcpy(text.get(), data, length);
    }
    text[length] = '\0';
    PrintVersionReport(text.get());
    return 0;
}

#include "remote/remote_interruption.h"

#include <atomic>

#include "remote/riduda.h"
#include "run/interruption.h"

namespace meterupgrade {

namespace {

std::atomic<bool> finishing{false};

// Asked by the library in the thread that called it.
int RunInterrupted() {
    return !finishing.load() && InterruptingSignal() != 0 ? 1 : 0;
}

}  // namespace

void LetInterruptionsEndRemoteWaits() {
    // Null when the library in place has no such call.
    if (RemSetInterruptCheck != nullptr) {
        RemSetInterruptCheck(RunInterrupted);
    }
}

void FinishRemoteWaits() {
    finishing.store(true);
}

}  // namespace meterupgrade

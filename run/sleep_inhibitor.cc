#include "run/sleep_inhibitor.h"

#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "run/cause.h"
#include "run/interruption.h"
#include "run/time_limits.h"

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait for logind looks for an interruption.
constexpr std::chrono::milliseconds kTick(200);

// The inhibitor's descriptor while it is held: logind keeps the inhibitor
// until every copy of it is closed.
int inhibitor = -1;

// The errors that say there is no logind to ask: the run goes on silently.
constexpr const char *kNoLogind[] = {
    SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_METHOD,
    SD_BUS_ERROR_UNKNOWN_OBJECT,  SD_BUS_ERROR_UNKNOWN_INTERFACE,
};

// Takes the descriptor from logind's answer. The answer owns the one it
// carries; ours is a copy, above the standard descriptors and closed on exec.
// A logind that refuses (its policy may not let this user block sleep) is
// said on standard error, by the error's name (a D-Bus name holds only
// letters, digits, '_' and '.'): the PC may then sleep during the upgrade.
int TakeInhibitor(sd_bus_message *reply, void *answered, sd_bus_error *) {
    *static_cast<bool *>(answered) = true;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error != nullptr) {
        for (const char *name : kNoLogind) {
            if (sd_bus_error_has_name(error, name)) {
                return 0;
            }
        }
        PrintCause(
            "Inhibit: logind refused to keep this PC awake during the upgrade (%s); "
            "it may sleep or shut down meanwhile",
            error->name);
        return 0;
    }
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) >= 0) {
        inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    return 0;
}

}  // namespace

void InhibitSleep() {
    if (inhibitor >= 0) {
        return;
    }
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return;
    }
    // Asked without blocking, so that neither a bus that does not answer nor
    // a signal keeps the run waiting.
    bool answered = false;
    sd_bus_slot *slot = nullptr;
    if (sd_bus_call_method_async(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "Inhibit", TakeInhibitor, &answered,
                                 "ssss", "sleep:shutdown:handle-lid-switch", "meter-upgrade",
                                 "the meter is being upgraded", "block") >= 0) {
        const Clock::time_point deadline = Clock::now() + ScaledLimit(kInhibitorAnswerSeconds);
        while (!answered && InterruptingSignal() == 0 && Clock::now() < deadline) {
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) {
                break;
            }
            if (processed > 0) {
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            const auto wait =
                std::max(std::min<std::chrono::microseconds>(left, kTick), std::chrono::microseconds::zero());
            const int waited = sd_bus_wait(bus, static_cast<uint64_t>(wait.count()));
            if (waited < 0 && waited != -EINTR) {
                break;
            }
        }
    }
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
}

void AllowSleep() {
    if (inhibitor >= 0) {
        close(inhibitor);
        inhibitor = -1;
    }
}

}  // namespace meterupgrade

#include "run/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>

#include "run/time_limits.h"

namespace meterupgrade {

namespace {

// How long logind may take to answer, in seconds.
constexpr double kInhibitTimeout = 5;

// The inhibitor's descriptor while it is held: logind keeps the inhibitor
// until every copy of it is closed.
int inhibitor = -1;

}  // namespace

void InhibitSleep() {
    if (inhibitor >= 0) {
        return;
    }
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(ScaledLimit(kInhibitTimeout));
    sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(limit.count()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           "sleep:shutdown:handle-lid-switch", "meter-upgrade",
                           "the meter is being upgraded", "block") >= 0 &&
        sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The reply owns the descriptor it carries; ours is a copy, above the
        // standard descriptors and closed on exec.
        inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_close_unref(bus);
}

void AllowSleep() {
    if (inhibitor >= 0) {
        close(inhibitor);
        inhibitor = -1;
    }
}

}  // namespace meterupgrade

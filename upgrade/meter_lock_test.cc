#include "upgrade/meter_lock.h"

#include <gtest/gtest.h>

namespace meterupgrade {
namespace {

TEST(MeterLockName, IsTheMetersFirstIpv4Address) {
    const struct {
        const char *host;
        const char *name;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        // A name and its address are one meter; ftplib's port is no other.
        {"localhost", "127.0.0.1"},
        {"localhost:2121", "127.0.0.1"},
        {"10.0.0.5:ftp", "10.0.0.5"},
        // Forms inet_aton reads as the same address.
        {"10.5", "10.0.0.5"},
        // A text that does not resolve names itself, as does an IPv6 address
        // (which ftplib refuses after the lock is taken).
        {"no-such-meter.invalid", "no-such-meter.invalid"},
        {"::1", "::1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MeterLockName(c.host), c.name) << c.host;
    }
}

}  // namespace
}  // namespace meterupgrade

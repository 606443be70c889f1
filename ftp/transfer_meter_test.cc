/*
 * Checks the text the terminal status is built from: FormatBytes against sizes around each unit
 * step, and FormatTransferStatus with and without a known total.
 */
#include "ftp/transfer_meter.h"

#include <gtest/gtest.h>

#include <string>

namespace meterupgrade {
namespace {

std::string Bytes(double bytes) {
    char text[32];
    FormatBytes(text, sizeof text, bytes);
    return text;
}

TEST(TransferMeterTest, BytesInBinaryUnits) {
    EXPECT_EQ(Bytes(0), "0 B");
    EXPECT_EQ(Bytes(812), "812 B");
    // 1023 stays in bytes because the loop divides only from 1024 up.
    EXPECT_EQ(Bytes(1023), "1023 B");
    EXPECT_EQ(Bytes(1024), "1.0 KiB");
    EXPECT_EQ(Bytes(14.2 * 1024), "14.2 KiB");
    EXPECT_EQ(Bytes(63.9 * 1024 * 1024), "63.9 MiB");
    EXPECT_EQ(Bytes(1.5 * 1024 * 1024 * 1024), "1.5 GiB");
    // Units stop at GiB, so 4 TiB shows as 4096.0 GiB.
    EXPECT_EQ(Bytes(4096.0 * 1024 * 1024 * 1024), "4096.0 GiB");
}

struct StatusCase {
    long long done, total;
    double seconds;
    const char *status;
};

// 1.5 MiB in 1.25 s is 1.2 MiB/s, and 18.75% shows as 18% because the percentage is cut, not
// rounded. Zero seconds gives a rate of 0, and a total of -1 drops the "of" part.
const StatusCase kStatuses[] = {
    {1536 * 1024, 8 * 1024 * 1024, 1.25, "1.5 MiB of 8.0 MiB (18%), 1.2 MiB/s"},
    {8 * 1024 * 1024, 8 * 1024 * 1024, 4, "8.0 MiB of 8.0 MiB (100%), 2.0 MiB/s"},
    {0, 1000, 0, "0 B of 1000 B (0%), 0 B/s"},
    {2048, -1, 2, "2.0 KiB, 1.0 KiB/s"},
};

TEST(TransferMeterTest, StatusWithAndWithoutTotal) {
    for (const StatusCase &c : kStatuses) {
        char text[128];
        FormatTransferStatus(text, sizeof text, c.done, c.total, c.seconds);
        EXPECT_STREQ(text, c.status);
    }
}

}  // namespace
}  // namespace meterupgrade

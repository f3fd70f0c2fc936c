// The event base class and the device connection event.

#include <gtest/gtest.h>

#include "zirvo.h"
#include "zirvocoevent.h"
#include "zirvoevent.h"

using zirvo::Zirvo_CoEvent;
using zirvo::ZirvoEvent;

TEST(ZirvoEvent, ConstructorsAndTimeForms)
{
    const ZirvoEvent plain;
    EXPECT_EQ(plain.kind(), 0);
    EXPECT_EQ(plain.subtype(), 0);
    EXPECT_EQ(plain.timestamp(), 0u);
    EXPECT_EQ(plain.value(), 0);
    EXPECT_EQ(plain.reserved(), 0);

    ZirvoEvent event(3);
    EXPECT_EQ(event.kind(), 3);
    event.setTime(uint32_t{0xFFFFFFFFu}, 1); // 32-bit time: zero-extended
    EXPECT_EQ(event.timestamp(), 0xFFFFFFFFull);
    EXPECT_EQ(event.value(), 1);
    event.setTime(uint64_t{0x123456789ull}, 2);
    EXPECT_EQ(event.timestamp(), 0x123456789ull);
    // Plain integer literals pick the form of their width.
    event.setTime(-1, 3);
    // The literal -1 is a 32-bit int, so it takes the 32-bit form and the upper half stays zero.
    // Sign extension would have given 0xFFFFFFFFFFFFFFFF.
    EXPECT_EQ(event.timestamp(), 0xFFFFFFFFull);
    // One more than 32 bits can hold: if it were cut to the 32-bit form, the timestamp would read
    // 0.
    event.setTime(0x100000000ll, 4);
    EXPECT_EQ(event.timestamp(), 0x100000000ull);
    EXPECT_EQ(event.value(), 4);
    EXPECT_EQ(event.reserved(), 0);
}

TEST(ZirvoEvent, CoEventIsKindOneAndReadsThroughTheExportedAccessor)
{
    Zirvo_CoEvent event;
    // The constant's name carries the service's event number 10, but its value is 4, as the check
    // of info.subtype shows. The kind is never set here: the class sets it to 1.
    event.setSubtype(ZIRVO_CO_EVENT10);
    event.setTime(uint32_t{1234}, 1);
    EXPECT_TRUE(event.productNumber.empty() && event.serialNumber.empty() && event.text5.empty());
    ZIRVO_EventInfo info;
    ASSERT_EQ(ZIRVO_Event_getInfo(&event, &info), 0);
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.subtype, 4);
    EXPECT_EQ(info.timestamp, 1234u);
    EXPECT_EQ(info.value, 1);
    EXPECT_EQ(info.reserved, 0);
}

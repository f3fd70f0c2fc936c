// Device bus enumeration and the DoCAN pool, against the fake service's
// card pipes.

#include <gtest/gtest.h>

#include "canbus.h"
#include "device.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanlogicalchannel.h"
#include "ethernetbus.h"
#include "fakepeer.h"
#include "localcardclient.h"
#include "propbus.h"
#include "testutil.h"

using namespace zirvo;
using zirvotest::Bytes;
using zirvotest::FakeDevice;
using zirvotest::FakeService;

namespace {

// Carries over only the identity and the protocol version. Bus and channel counts are left out, so
// a Device has to learn them by asking the card.
DeviceRecord recordFor(const FakeDevice& d)
{
    DeviceRecord r;
    r.productNumber = d.productNumber;
    r.serialNumber = d.serialNumber;
    r.cardProtocolVersion = d.cardProtocolVersion;
    return r;
}

// The record and the client get the same product number, serial number and version. The client
// moves into the Device, which owns it from then on.
std::unique_ptr<Device> open(const FakeDevice& d)
{
    return std::make_unique<Device>(recordFor(d), std::make_unique<LocalCardClient>(d.productNumber, d.serialNumber, d.cardProtocolVersion));
}

// Tests call this twice with equal arguments, once for the service and once for open. The fixed
// product and serial numbers make both describe the same card.
FakeDevice device(uint8_t can, uint8_t channels, uint8_t prop, uint8_t version = 2)
{
    FakeDevice d;
    d.productNumber = "PN";
    d.serialNumber = "SN";
    d.canBuses = can;
    d.logicalChannels = channels;
    d.propBuses = prop;
    d.cardProtocolVersion = version;
    return d;
}

// Member order matters: m_dir is constructed before m_service and destroyed after it.
class DeviceTest : public ::testing::Test {
protected:
    zirvotest::TempPipeDir m_dir;
    FakeService m_service;
};

} // namespace

// There is one DoCAN bus for each CAN bus, built on the CAN bus with the same id. The single
// Ethernet bus appears although the fake device states no count for it.
TEST_F(DeviceTest, BusesFollowTheCounts)
{
    m_service.addDevice(device(2, 8, 0));
    auto dev = open(device(2, 8, 0));
    EXPECT_EQ(dev->canBusCount(), 2);
    EXPECT_EQ(dev->doCanBusCount(), 2);
    EXPECT_EQ(dev->logicalChannelCount(), 8);
    EXPECT_EQ(dev->unusedLogicalChannelCount(), 8);
    EXPECT_EQ(dev->ethernetBusCount(), 1);
    EXPECT_EQ(dev->propBusCount(), 0);
    EXPECT_FALSE(dev->propSupported());

    for (int i = 0; i < 2; ++i) {
        CanBus* can = dev->canBusByHardwareId(i);
        ASSERT_NE(can, nullptr);
        EXPECT_EQ(can->index(), i);
        EXPECT_EQ(can->device(), dev.get());
        EXPECT_EQ(dev->doCanBusByHardwareId(i)->canBus(), can);
        // The device routes events of that index to these buses.
        EXPECT_EQ(dev->eventRouting().canBuses().find(static_cast<uint8_t>(i)), can);
        EXPECT_EQ(dev->eventRouting().doCanBuses().find(static_cast<uint8_t>(i)), dev->doCanBusByHardwareId(i));
    }
    EXPECT_EQ(dev->canBusByHardwareId(2), nullptr);
    EXPECT_EQ(dev->canBusByHardwareId(256), nullptr); // ids above 255 never match
    EXPECT_EQ(dev->canBusByHardwareId(-1), nullptr);
    EXPECT_NE(dev->ethernetBusByHardwareId(0), nullptr);
    EXPECT_EQ(dev->propBusByHardwareId(0), nullptr);
    EXPECT_EQ(dev->logicalChannelByIndex(7)->index(), 7);
    // Lookup by index cuts its argument to 8 bits: 263 is 256 + 7 and finds channel 7. The
    // hardware id lookups above behave differently, as 256 does not find bus 0 there.
    EXPECT_EQ(dev->logicalChannelByIndex(263)->index(), 7); // compared as 8-bit values
}

TEST_F(DeviceTest, PropBusesAreRegistered)
{
    m_service.addDevice(device(1, 0, 3, 3));
    auto dev = open(device(1, 0, 3, 3));
    EXPECT_EQ(dev->propBusCount(), 3);
    EXPECT_TRUE(dev->propSupported());
    EXPECT_EQ(dev->eventRouting().propBuses().find(2), dev->propBusByHardwareId(2));
}

// Each count is asked on its own, so one lost answer must not hide the other kinds. DoCAN buses
// disappear together with the CAN buses they sit on, while logical channels have a count of their
// own and stay at 4.
TEST_F(DeviceTest, UnansweredCountGivesNoBusOfThatKindOnly)
{
    m_service.addDevice(device(2, 4, 1));
    // Installed before open, so that it is in place when the counts are asked. An empty reply
    // means no answer, and nullopt leaves the request to the fake service's normal handling.
    m_service.setCardHandler([](const std::string&, const Bytes& request) -> std::optional<Bytes> {
        if (request[0] == 4 && request[1] == 0) {
            return Bytes{}; // no answer to the CAN count
        }
        return std::nullopt;
    });
    auto dev = open(device(2, 4, 1));
    EXPECT_EQ(dev->canBusCount(), 0);
    EXPECT_EQ(dev->doCanBusCount(), 0);
    EXPECT_EQ(dev->logicalChannelCount(), 4);
    EXPECT_EQ(dev->ethernetBusCount(), 1);
    EXPECT_EQ(dev->propBusCount(), 1);
}

TEST_F(DeviceTest, FailedStatusGivesCountZero)
{
    m_service.addDevice(device(2, 4, 1));
    m_service.setCardHandler([](const std::string&, const Bytes& request) -> std::optional<Bytes> {
        // Command 0 is the count request in each family, so this one test makes the CAN, logical
        // channel and PROP counts fail together. The 5 behind the failed status must be ignored.
        if (request[1] == 0) {
            return Bytes{request[0], 0, 2, 0, 5}; // status 2 with a count
        }
        return std::nullopt;
    });
    auto dev = open(device(2, 4, 1));
    EXPECT_EQ(dev->canBusCount(), 0);
    EXPECT_EQ(dev->logicalChannelCount(), 0);
    EXPECT_EQ(dev->propBusCount(), 0);
    EXPECT_EQ(dev->ethernetBusCount(), 1);
}

// Without a connection even the Ethernet bus is missing, though it needs no count. This differs
// from a card that connects and then fails to answer.
TEST_F(DeviceTest, CardThatCannotConnectHasNoBusAtAll)
{
    auto dev = open(device(2, 8, 1)); // the service has no pipes for it
    EXPECT_FALSE(dev->enumerated());
    EXPECT_EQ(dev->canBusCount(), 0);
    EXPECT_EQ(dev->logicalChannelCount(), 0);
    EXPECT_EQ(dev->ethernetBusCount(), 0);
    EXPECT_EQ(dev->propBusCount(), 0);
}

// The pool has 5 logical channels and each new channel takes one. A channel's index is the number
// of channels held when it is made, not a unique id, so code must not use it as a key.
TEST_F(DeviceTest, DoCanChannelPool)
{
    m_service.addDevice(device(1, 5, 0));
    auto dev = open(device(1, 5, 0));
    DoCanBus* bus = dev->doCanBusByHardwareId(0);
    ASSERT_NE(bus, nullptr);

    DoCanChannel* a = dev->createDoCanChannel(bus);
    DoCanChannel* b = dev->createDoCanChannel(bus);
    DoCanChannel* c = dev->createDoCanChannel(bus);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a->index(), 0);
    EXPECT_EQ(c->index(), 2);
    EXPECT_EQ(a->transmitter(), dev->logicalChannelAt(0));
    EXPECT_EQ(dev->logicalChannelAt(0)->bus(), bus);
    EXPECT_EQ(dev->unusedLogicalChannelCount(), 2);
    EXPECT_EQ(dev->doCanChannelByLogicalChannel(1), b);
    EXPECT_EQ(dev->doCanChannelByLogicalChannel(4), nullptr);

    // Deleting the first: the next channel gets the index c already has.
    EXPECT_EQ(dev->deleteDoCanChannel(a), 0);
    // The second delete gets 8 because the device no longer holds this channel. The unused count
    // of 3 on the next line shows that logical channel 0 was not freed twice.
    EXPECT_EQ(dev->deleteDoCanChannel(a), 8);
    EXPECT_EQ(dev->unusedLogicalChannelCount(), 3);
    DoCanChannel* d = dev->createDoCanChannel(bus);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index(), 2);
    EXPECT_EQ(d->transmitter(), dev->logicalChannelAt(0)); // the first free one again

    // With one unused logical channel no channel is made.
    DoCanChannel* e = dev->createDoCanChannel(bus);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dev->unusedLogicalChannelCount(), 1);
    EXPECT_EQ(dev->createDoCanChannel(bus), nullptr);
}

TEST_F(DeviceTest, ClearChannelsOnlyWithProtocolThree)
{
    m_service.addDevice(device(1, 2, 0, 2));
    auto v2 = open(device(1, 2, 0, 2));
    // Read after the first device was opened, so its own count requests are already included and
    // the difference below belongs to the calls under test.
    const size_t before = m_service.cardRequests();
    EXPECT_EQ(v2->clearDoCanChannels(), 4);
    EXPECT_EQ(m_service.cardRequests(), before);

    FakeDevice v3device = device(1, 2, 0, 3);
    // The first device is still registered under "SN", so this one needs a serial number of its
    // own.
    v3device.serialNumber = "SN3";
    m_service.addDevice(v3device);
    auto v3 = open(v3device);
    EXPECT_EQ(v3->clearDoCanChannels(), 0);
    EXPECT_EQ(m_service.cardRequests(), before + 4); // three counts and the clear
}

// The JSON configuration of the service.

#include <gtest/gtest.h>

#include "config.h"
#include "device.h"
#include "socketcan.h"

using namespace velmora;

// Pins the values that a service without its own configuration runs with, so a changed default
// shows up here.
TEST(ServiceConfig, DefaultIsOneDeviceWithTwoWiredBuses)
{
    const ServiceConfig c = defaultConfig();
    ASSERT_EQ(c.devices.size(), 1u);
    const DeviceConfig& d = c.devices[0];
    EXPECT_EQ(d.cardProtocol(), 3);
    EXPECT_EQ(d.canBuses, 2);
    EXPECT_EQ(d.docanChannels, 8);
    EXPECT_EQ(d.propBuses, 1);
    EXPECT_EQ(d.ethernetPorts, 1);
    ASSERT_EQ(d.networks.size(), 2u);
    // Equal network numbers mean that both buses are on the same wire, so one can receive what the
    // other sends.
    EXPECT_EQ(d.networks[0], d.networks[1]);
    EXPECT_EQ(c.lowestVersion, 1);
    EXPECT_EQ(c.highestVersion, 2);
}

TEST(ServiceConfig, FullDeviceAndNetworks)
{
    ServiceConfig c;
    std::string error;
    // The first device sets nearly every field away from its default, while the second gives only
    // its two numbers and its plugged state. number1 is the largest 32-bit value, which a signed
    // or narrower conversion would spoil.
    ASSERT_TRUE(parseConfig(R"({
        "masterVersions": {"lowest": 2, "highest": 2},
        "serviceVersion": 513,
        "devices": [
          {"productNumber": "P", "serialNumber": "1", "cardProtocol": 2, "text1": "t1", "text4": "t4",
           "text5": "t5", "number1": 4294967295, "number2": 2, "byte1": 3, "word1": 4, "canBuses": 3,
           "docanChannels": 0, "propBuses": 2, "ethernetPorts": 0,
           "usb": {"vendor": 1, "product": 2, "revision": 3}, "friendlyName": "f", "hardwareId": "h"},
          {"productNumber": "Q", "serialNumber": "2", "plugged": false}
        ],
        "networks": [{"name": "n", "buses": [{"product": "P", "serial": "1", "bus": 2},
                                             {"product": "Q", "serial": "2", "bus": 0}]}]
    })",
                            c, error))
        << error;
    EXPECT_EQ(c.lowestVersion, 2);
    EXPECT_EQ(c.serviceVersion, 513u);
    ASSERT_EQ(c.devices.size(), 2u);
    const DeviceConfig& p = c.devices[0];
    EXPECT_EQ(p.record.text1, "t1");
    EXPECT_EQ(p.record.text5, "t5");
    EXPECT_EQ(p.record.number1, 0xFFFFFFFFu);
    EXPECT_EQ(p.record.cardProtocolVersion, 2);
    EXPECT_EQ(p.usbRevision, 3);
    EXPECT_EQ(p.hardwareId, "h");
    // There is one network entry for each CAN bus, so canBuses 3 gives three.
    ASSERT_EQ(p.networks.size(), 3u);
    // Buses that no network names stay together on a common one. Bus 2 is named, so it leaves them
    // and shares its number with bus 0 of the second device.
    EXPECT_EQ(p.networks[0], p.networks[1]);
    EXPECT_EQ(p.networks[2], c.devices[1].networks[0]);
    EXPECT_NE(p.networks[0], p.networks[2]);
    // An unplugged device is still part of the configuration and can hold a place in a network.
    EXPECT_FALSE(c.devices[1].plugged);
}

// Each text has one mistake, and the message must contain the given part, so that a user can find
// the place in the file.
TEST(ServiceConfig, ErrorsNameTheField)
{
    struct Case {
        const char* text;
        const char* mentions;
    };
    // 256 is one more than canBuses accepts. The names "muxdll." and "service" are each valid
    // alone and are refused for what they form together. The last text lists no devices and still
    // gets as far as "already", so the default device remains when the key is absent. Its bus 0 is
    // then wired twice.
    const Case cases[] = {
        {"[1, 2", "JSON"},
        {R"({"devices": [{"productNumber": "P", "serialNumber": "1", "canBuses": 256}]})", "devices[0].canBuses"},
        {R"({"devices": [{"productNumber": "P", "serialNumber": "1", "number1": -1}]})", "devices[0].number1"},
        {R"({"devices": [{"productNumber": "P"}]})", "required"},
        {R"({"devices": [{"productNumber": "P", "serialNumber": "../x"}]})", "serialNumber"},
        {R"({"devices": [{"productNumber": "muxdll.", "serialNumber": "service"}]})", "clash"},
        {R"({"devices": [{"productNumber": "P", "serialNumber": "1", "colour": 1}]})", "colour"},
        {R"({"networks": [{"name": "n", "buses": [{"product": "X", "serial": "1", "bus": 0}]}]})", "no device"},
        {R"({"networks": [{"name": "n", "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 0},
                                                  {"product": "ZV-4100", "serial": "000123", "bus": 0}]}]})",
         "already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh object for each case keeps one failed parse from influencing the next.
        ServiceConfig out;
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, out, error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

TEST(ServiceConfig, DeviceAndInterfaceNamesArePlainWithinTheirLimits)
{
    struct Case {
        std::string name;
        bool device;
        bool interface;
    };
    // The lengths sit on both sides of each limit: interface names end at 15 characters, as Linux
    // allows 16 with the terminator, and device names at 40. One and two dots are refused because
    // they mean directories in a path, while three dots are an ordinary name.
    const Case cases[] = {
        {"", false, false},
        {"can0", true, true},
        {"A-z_0.9", true, true},
        {std::string(15, 'a'), true, true},
        {std::string(16, 'a'), true, false},
        {std::string(40, 'a'), true, false},
        {std::string(41, 'a'), false, false},
        {".", false, false},
        {"..", false, false},
        {"...", true, true},
        {"a/b", false, false},
        {"a b", false, false},
        {"a:b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validDeviceName(c.name), c.device) << c.name;
        EXPECT_EQ(validInterfaceName(c.name), c.interface) << c.name;
    }
}

/*
 * Builds the default device description, checks names that end up in pipe or interface names, and
 * sizes the per-device state. A DeviceConfig is filled first and then moved into a DeviceState,
 * whose vectors get one entry per channel, bus or port.
 */
#include "device.h"

#include <net/if.h>

namespace velmora {

DeviceConfig defaultDevice(const std::string& product, const std::string& serial, uint8_t cardProtocol)
{
    DeviceConfig d;
    d.record.text1 = product + " virtual CAN FD interface";
    d.record.productNumber = product;
    d.record.serialNumber = serial;
    d.record.number1 = 0x00010000;
    d.record.number2 = 0;
    d.record.text4 = "1.0.0";
    d.record.cardProtocolVersion = cardProtocol;
    d.record.word1 = 0;
    d.record.byte1 = 1;
    d.record.text5 = "10";
    d.canBuses = 2;
    d.docanChannels = 8;
    d.propBuses = 1;
    d.ethernetPorts = 1;
    d.usbVendor = 0x7A56;
    d.usbProduct = 0x4100;
    d.usbRevision = 0x0100;
    d.friendlyName = product + " bench " + serial;
    d.hardwareId = "zv-" + product + "-" + serial;
    // Both buses of the device share one wire of their own.
    d.networks.assign(d.canBuses, "local:" + d.cardName());
    return d;
}

bool validPlainName(const std::string& name, size_t maxLength)
{
    if (name.empty() || name.size() > maxLength || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        // Explicit ranges keep the test independent of the locale, and '/' fails it.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool validDeviceName(const std::string& name)
{
    return validPlainName(name, 40);
}

bool validInterfaceName(const std::string& name)
{
    // IFNAMSIZ counts the terminating zero, so 16 leaves 15 characters.
    return validPlainName(name, IFNAMSIZ - 1);
}

// The sizes come from the member `config`, as `cfg` has been moved from by then. This works
// because DeviceState declares `config` ahead of the vectors; keep that order.
DeviceState::DeviceState(uint32_t deviceId, DeviceConfig cfg)
    : id(deviceId),
      config(std::move(cfg)),
      logicalChannels(config.docanChannels),
      docanActive(config.canBuses, 0),
      propActive(config.propBuses, 0),
      ethDiagLine(config.ethernetPorts, 0),
      propCommands(config.propBuses, 0)
{
}

} // namespace velmora

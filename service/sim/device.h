#pragma once

// A virtual device: its description (what the master channel reports) and
// the state its card channel keeps besides the CAN controllers, which live in
// the CanWire.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"

namespace velmora {

struct DeviceConfig {
    DeviceRecord record; // cardProtocolVersion is the card protocol (1..3)
    uint8_t canBuses = 2;
    uint8_t docanChannels = 8; // DoCAN logical channels
    uint8_t propBuses = 1;
    uint8_t ethernetPorts = 1;
    uint16_t usbVendor = 0;
    uint16_t usbProduct = 0;
    uint16_t usbRevision = 0;
    std::string friendlyName;
    std::string hardwareId;
    bool plugged = true;               // false: known from the config, plugged later
    std::vector<std::string> networks; // per CAN bus: name of its wire
    // Linux SocketCAN interfaces, one CAN bus each (then the only buses): the
    // device is plugged while all of them exist.
    std::vector<std::string> socketcan;
    // Simulated ECUs on the device's buses: their JSON objects (ecu.h), checked
    // when the config was read and put on the wire at each plug.
    std::vector<std::string> ecus;

    const std::string& product() const { return record.productNumber; }
    const std::string& serial() const { return record.serialNumber; }
    uint8_t cardProtocol() const { return record.cardProtocolVersion; }
    // Card pipe name without the prefix: product followed by serial.
    std::string cardName() const { return record.productNumber + record.serialNumber; }
};

// The default device of a service started without a config.
DeviceConfig defaultDevice(const std::string& product = "ZV-4100", const std::string& serial = "000123",
                           uint8_t cardProtocol = 3);

// A name that becomes part of a pipe or an interface name: 1 to maxLength
// plain letters, digits, '-', '_' and '.', and not "." or "..", so it never
// names a path.
bool validPlainName(const std::string& name, size_t maxLength);

// Product and serial numbers become pipe names: plain letters, digits, '-',
// '_' and '.', at most 40 characters each.
bool validDeviceName(const std::string& name);

// Interface names from the config: 1 to 15 of `A-Z a-z 0-9 - _ .`, not "."
// or "..": they name a device, never a path.
bool validInterfaceName(const std::string& name);

// One DoCAN logical channel as the card stores it.
struct LogicalChannel {
    bool configured = false; // flags bit 0 of the last ConfigureLogicalChannel
    uint8_t bus = 0;
    uint8_t flags = 0;
    uint32_t sourceId = 0;
    uint32_t destinationId = 0;
    uint8_t sourceExtension = 0;
    uint8_t destinationExtension = 0;
    // First value (kept by the library), then three: the ISO-TP time-outs
    // N_As, N_Bs, N_Cr in milliseconds.
    std::array<uint16_t, 4> timing{1000, 1000, 1000, 1000};
    // TxDL, padding byte, STmin (raw), block size.
    std::array<uint8_t, 4> parameters{8, 0xCC, 0, 0};
};

// Card-side state of a device other than its CAN controllers.
struct DeviceState {
    uint32_t id = 0;
    DeviceConfig config;
    std::vector<LogicalChannel> logicalChannels;
    std::vector<uint8_t> docanActive;   // per CAN bus
    std::vector<uint8_t> propActive;    // per PROP bus
    std::vector<uint32_t> ethDiagLine;  // per Ethernet port
    std::vector<uint32_t> propCommands; // per PROP bus: commands answered

    explicit DeviceState(uint32_t deviceId, DeviceConfig cfg);
};

} // namespace velmora

#pragma once

// The service's JSON configuration: devices, the master versions offered and
// the virtual networks (which CAN buses share a wire).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "device.h"

namespace velmora {

constexpr uint32_t kServiceVersion = 0x01000000; // 1.0.0, major in the top byte

struct ServiceConfig {
    uint16_t lowestVersion = 1;
    uint16_t highestVersion = 2;
    uint32_t serviceVersion = kServiceVersion;
    std::vector<DeviceConfig> devices; // plugged at start unless `plugged` is false
    // Wires whose frames take their real time ("timing": "wire"), by wire
    // name; or every wire (velmorad --wire-timing).
    std::set<std::string> wireNetworks;
    bool wireTimingAll = false;
};

// Largest config file the service reads.
constexpr size_t kMaxConfigFile = 4u << 20;

// Reads a config file: a regular file of at most kMaxConfigFile bytes (a
// FIFO, device or directory is refused without waiting on it).
bool readConfigFile(const std::string& path, std::string& text, std::string& error);

// No config file: one default device.
ServiceConfig defaultConfig();

// Parses and validates a config document. On failure returns false and a
// message naming the offending field.
bool parseConfig(const std::string& text, ServiceConfig& out, std::string& error);

// Parses one device object (the `plug` control command). Missing fields take
// the default device's values.
bool parseDeviceJson(const std::string& text, DeviceConfig& out, std::string& error);

// Name of the wire of a CAN bus that no network of the config names: the
// buses of one device that are not wired elsewhere share one wire.
std::string localNetworkName(const DeviceConfig& device);

} // namespace velmora

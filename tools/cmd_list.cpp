// zirvo list — the service's devices with their record fields and bus counts.
#include "core.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace zirvo::tool {
namespace {

struct ListOptions {
    bool brief = false;
};

std::string text(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

// PROP buses have no count function: probe the hardware ids until one is missing.
int propBusCount(void* device)
{
    int count = 0;
    while (count < 256 && ZIRVO_PROP_getBusByHardwareId(device, count) != nullptr)
        ++count;
    return count;
}

int runList(const ListOptions& options)
{
    const auto devices = listDevices();
    if (devices.empty()) {
        std::printf("no device\n");
        return kExitOk;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ZIRVO_DeviceInfo& info = devices[i];
        if (options.brief) {
            std::printf("%zu %s\n", i, deviceName(info).c_str());
            continue;
        }
        std::printf("%zu: %s\n", i, deviceName(info).c_str());
        std::printf("    text1    \"%s\"\n", text(info.text1, sizeof info.text1).c_str());
        std::printf("    text4    \"%s\"\n", text(info.text4, sizeof info.text4).c_str());
        std::printf("    text5    \"%s\"\n", text(info.text5, sizeof info.text5).c_str());
        std::printf("    number1  %u (0x%08X)\n", info.number1, info.number1);
        std::printf("    number2  %u (0x%08X)\n", info.number2, info.number2);
        std::printf("    byte1    %d\n", info.byte1);
        void* handle = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
        if (!handle) {
            std::printf("    buses    (device could not be opened: %s)\n", ZIRVO_getLastErrorString());
            continue;
        }
        const int32_t can = ZIRVO_CAN_getBusCount(handle);
        const int32_t docan = ZIRVO_DOCAN_getChannelCount(handle);
        const int prop = propBusCount(handle);
        const int eth = ZIRVO_ETH_getBusByHardwareId(handle, 0) != nullptr ? 1 : 0;
        std::printf("    buses    CAN %d, DoCAN logical channels %d, PROP %d, Ethernet %d\n",
                    can < 0 ? 0 : can, docan < 0 ? 0 : docan, prop, eth);
    }
    return kExitOk;
}

} // namespace

void addListCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<ListOptions>();
    auto* command = app.add_subcommand("list", "List the devices with their fields and bus counts");
    command->add_flag("-b,--brief", options->brief, "One line per device: index and PRODUCT/SERIAL");
    command->callback([options, &action] { action = [options] { return runList(*options); }; });
}

} // namespace zirvo::tool

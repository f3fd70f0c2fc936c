// zirvo list — the service's devices with their record fields and bus counts.
#include "core.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace zirvo::tool {
namespace {

// Takes one list of device records from listDevices and prints it as brief lines, labelled blocks
// or a JSON array. addListCommand ties the flags to shared options and stores runList as the
// action, and runList picks the form. The brief form needs only the records, while the other two
// go through busCounts, which opens the device by product and serial number to count its buses. A
// device that cannot be opened stays in the output without counts, and the exit code is still
// kExitOk.
struct ListOptions {
    bool brief = false;
    bool raw = false;
    bool json = false;
};

// strnlen stops at the width, so a field filled to its last byte without a terminator is not read
// past its end. Callers pass sizeof the field, which works only while the fields are arrays.
std::string text(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

// PROP buses have no count function: probe the hardware ids until one is missing.
int propBusCount(void* device)
{
    int count = 0;
    // The ids must run from 0 without a gap: with 0, 1 and 3 present the count is 2. The cap of
    // 256 ends the loop even if a bus is found for each id.
    while (count < 256 && ZIRVO_PROP_getBusByHardwareId(device, count) != nullptr)
        ++count;
    return count;
}

// The counts mean something only when opened is true; it tells a device without buses from one
// that could not be opened.
struct BusCounts {
    bool opened = false;
    int can = 0, docan = 0, prop = 0, ethernet = 0;
};

BusCounts busCounts(const ZIRVO_DeviceInfo& info)
{
    BusCounts counts;
    void* handle = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    if (!handle)
        return counts;
    counts.opened = true;
    const int32_t can = ZIRVO_CAN_getBusCount(handle);
    const int32_t docan = ZIRVO_DOCAN_getChannelCount(handle);
    // A negative result is no count and becomes 0, so one failing query does not spoil the other
    // numbers.
    counts.can = can < 0 ? 0 : can;
    counts.docan = docan < 0 ? 0 : docan;
    counts.prop = propBusCount(handle);
    // Only hardware id 0 is probed, so this is 0 or 1.
    counts.ethernet = ZIRVO_ETH_getBusByHardwareId(handle, 0) != nullptr ? 1 : 0;
    return counts;
}

// The record's fields in the order they are printed: the field name, and what
// the field holds as far as the record defines it (text1 describes the
// device, text4 carries its firmware version; the numbers, the 8-bit value
// and text5 are the device's own).
struct Field {
    const char* name;
    const char* meaning;
};
// Text labels and JSON keys share these constants, so --raw and --json cannot drift apart in
// naming.
constexpr Field kText1{"text1", "description"};
constexpr Field kText4{"text4", "firmware"};
constexpr Field kText5{"text5", "device text"};
constexpr Field kNumber1{"number1", "number 1"};
constexpr Field kNumber2{"number2", "number 2"};
constexpr Field kByte1{"byte1", "8-bit value"};
constexpr Field kBuses{"buses", "buses"};

void printDevice(std::size_t index, const ZIRVO_DeviceInfo& info, bool raw)
{
    // The column must hold the longest label: "number1" has 7 characters, "description" 11. A
    // longer one would push its value out of line.
    const int width = raw ? 8 : 12;
    const auto label = [&](const Field& field) {
        std::printf("    %-*s ", width, raw ? field.name : field.meaning);
    };
    std::printf("%zu: %s\n", index, deviceName(info).c_str());
    label(kText1);
    std::printf("\"%s\"\n", text(info.text1, sizeof info.text1).c_str());
    label(kText4);
    std::printf("\"%s\"\n", text(info.text4, sizeof info.text4).c_str());
    label(kText5);
    std::printf("\"%s\"\n", text(info.text5, sizeof info.text5).c_str());
    label(kNumber1);
    std::printf("%u (0x%08X)\n", info.number1, info.number1);
    label(kNumber2);
    std::printf("%u (0x%08X)\n", info.number2, info.number2);
    label(kByte1);
    std::printf("%d\n", info.byte1);
    label(kBuses);
    const BusCounts counts = busCounts(info);
    if (!counts.opened) {
        // busCounts returns right after the failed open, so no later library call has replaced the
        // error text.
        std::printf("(device could not be opened: %s)\n", ZIRVO_getLastErrorString());
        return;
    }
    std::printf("CAN %d, DoCAN logical channels %d, PROP %d, Ethernet %d\n", counts.can, counts.docan, counts.prop,
                counts.ethernet);
}

// One JSON array: each device with the record's fields under their names and
// its bus counts (null when the device could not be opened).
void printJson(const std::vector<ZIRVO_DeviceInfo>& devices)
{
    // Made an array explicitly: a default json value is null, and no devices must print as [].
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ZIRVO_DeviceInfo& info = devices[i];
        nlohmann::json device{
            {"index", i},
            {"productNumber", text(info.productNumber, sizeof info.productNumber)},
            {"serialNumber", text(info.serialNumber, sizeof info.serialNumber)},
            {kText1.name, text(info.text1, sizeof info.text1)},
            {kText4.name, text(info.text4, sizeof info.text4)},
            {kText5.name, text(info.text5, sizeof info.text5)},
            {kNumber1.name, info.number1},
            {kNumber2.name, info.number2},
            {kByte1.name, info.byte1},
        };
        const BusCounts counts = busCounts(info);
        if (counts.opened)
            device[kBuses.name] = {
                {"can", counts.can}, {"docan", counts.docan}, {"prop", counts.prop}, {"ethernet", counts.ethernet}};
        else
            device[kBuses.name] = nullptr;
        list.push_back(std::move(device));
    }
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw.
    std::printf("%s\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int runList(const ListOptions& options)
{
    const auto devices = listDevices();
    // Checked before the empty case, so JSON output never turns into the "no device" text.
    if (options.json) {
        printJson(devices);
        return kExitOk;
    }
    if (devices.empty()) {
        std::printf("no device\n");
        return kExitOk;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (options.brief)
            std::printf("%zu %s\n", i, deviceName(devices[i]).c_str());
        else
            printDevice(i, devices[i], options.raw);
    }
    return kExitOk;
}

} // namespace

void addListCommand(CLI::App& app, Action& action)
{
    // Shared because the parser writes the flags after this function has returned, and the stored
    // action reads them later still.
    auto options = std::make_shared<ListOptions>();
    auto* command = app.add_subcommand("list", "List the devices with their fields and bus counts");
    auto* brief = command->add_flag("-b,--brief", options->brief, "One line per device: index and PRODUCT/SERIAL");
    auto* raw = command->add_flag("--raw", options->raw,
                                  "Name the record's fields as the library does (text1, text4, text5, number1, "
                                  "number2, byte1) instead of by what they hold");
    auto* json = command->add_flag("--json", options->json,
                                   "One JSON array of the devices, the record's fields under those names");
    // Together the two calls rule out each pair of the three flags.
    brief->excludes(raw, json);
    json->excludes(raw);
    // Parsing only stores the action; action is captured by reference and must outlive the parse.
    command->callback([options, &action] { action = [options] { return runList(*options); }; });
}

} // namespace zirvo::tool

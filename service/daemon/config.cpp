/*
 * Turns JSON text into checked device and service settings. The two parse functions share helpers
 * that read one field at a time, fill in a default where the key is absent and throw a ConfigError
 * naming the field where the value is wrong; the parse functions catch it and hand back false and
 * the message. Devices are parsed before networks, because a network refers to its buses by the
 * product and serial number of a device. Results reach the caller's object once the whole text has
 * passed, so a refused document changes no settings.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ecu.h"

namespace velmora {

using nlohmann::json;

namespace {

// Carries a finished message from a nested helper up to parseConfig or parseDeviceJson. It does
// not derive from std::exception, so it needs its own catch clause beside the one for the JSON
// library.
struct ConfigError {
    std::string message;
};

// Builds messages such as "devices[0].usb: must be an object". Since it does not return, code
// after a failed check can rely on the checked condition.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ConfigError{where + ": " + what};
}

// Refuses misspelt keys, which would otherwise silently leave a field at its default. It also
// establishes that obj is an object, so callers run it before they look up fields.
void onlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys)
{
    if (!obj.is_object()) {
        fail(where, "must be an object");
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : keys) {
            known = known || it.key() == k;
        }
        if (!known) {
            fail(where, "unknown key \"" + printable(it.key()) + "\"");
        }
    }
}

// An absent key yields def without a range check; a present one must be an integer within lo..hi,
// both included. The callers pick hi to fit the type they cast the result to, so those casts lose
// no bits.
uint64_t number(const json& obj, const char* key, const std::string& where, uint64_t lo, uint64_t hi, uint64_t def)
{
    if (!obj.contains(key)) {
        return def;
    }
    const json& v = obj.at(key);
    // A negative value has to be caught before it is read as uint64_t, where -1 would turn into
    // 18446744073709551615. Fractions and strings fail the integer test, and so does 3.0, which
    // JSON parsing stores as a floating-point value.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        fail(where + "." + key, "must be an integer " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    const uint64_t n = v.get<uint64_t>();
    if (n < lo || n > hi) {
        fail(where + "." + key, "must be an integer " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return n;
}

std::string text(const json& obj, const char* key, const std::string& where, const std::string& def)
{
    if (!obj.contains(key)) {
        return def;
    }
    const json& v = obj.at(key);
    if (!v.is_string()) {
        fail(where + "." + key, "must be a string");
    }
    std::string s = v.get<std::string>();
    if (s.size() > 1000 || s.find('\0') != std::string::npos) {
        fail(where + "." + key, "must be a text of at most 1000 characters without NUL");
    }
    return s;
}

// The ECU objects of a device, each checked (ecu.h), as JSON texts.
std::vector<std::string> checkedEcus(const json& list, const std::string& where, const DeviceConfig& d)
{
    if (!list.is_array()) {
        fail(where, "must be an array of ECU objects");
    }
    // The caller must have settled d.canBuses and d.socketcan by now, as the bus check below reads
    // both.
    std::vector<std::string> out;
    std::set<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string w = where + "[" + std::to_string(i) + "]";
        EcuConfig ecu;
        std::string error;
        // The ECU parser takes text, so each array element is written out as JSON again. The same
        // text form is what the device keeps.
        if (!parseEcuJson(list[i].dump(), ecu, error)) {
            fail(w, error);
        }
        // With canBuses 2, an ECU may sit on bus 0 or 1. A device on SocketCAN interfaces has no
        // virtual buses, so there any ECU is refused whatever its bus number.
        if (ecu.bus >= d.canBuses || !d.socketcan.empty()) {
            fail(w + ".bus", "the device has no such virtual CAN bus");
        }
        if (!names.insert(ecu.name).second) {
            fail(w + ".name", "names another ECU of the device");
        }
        out.push_back(list[i].dump());
    }
    return out;
}

// Starts from the default device for the given names and protocol and overwrites the fields that j
// contains. The order matters: the bus count comes before the wire names, SocketCAN may then
// replace both, and the ECUs are checked last against the final buses.
DeviceConfig parseDevice(const json& j, const std::string& where)
{
    onlyKeys(j, where,
             {"productNumber", "serialNumber", "cardProtocol", "text1", "text4", "text5", "number1", "number2",
              "byte1", "word1", "canBuses", "docanChannels", "propBuses", "ethernetPorts", "usb", "friendlyName",
              "hardwareId", "plugged", "socketcan", "ecus"});
    if (!j.contains("productNumber") || !j.contains("serialNumber")) {
        fail(where, "productNumber and serialNumber are required");
    }
    const std::string product = text(j, "productNumber", where, "");
    const std::string serial = text(j, "serialNumber", where, "");
    if (!validDeviceName(product)) {
        fail(where + ".productNumber", "must be 1..40 of the characters A-Z a-z 0-9 - _ .");
    }
    if (!validDeviceName(serial)) {
        fail(where + ".serialNumber", "must be 1..40 of the characters A-Z a-z 0-9 - _ .");
    }
    const auto protocol = static_cast<uint8_t>(number(j, "cardProtocol", where, 1, 3, 3));
    // The current record values serve as defaults below, so an absent key keeps what defaultDevice
    // chose for this protocol.
    DeviceConfig d = defaultDevice(product, serial, protocol);
    DeviceRecord& r = d.record;
    r.text1 = text(j, "text1", where, r.text1);
    r.text4 = text(j, "text4", where, r.text4);
    r.text5 = text(j, "text5", where, r.text5);
    r.number1 = static_cast<uint32_t>(number(j, "number1", where, 0, 0xFFFFFFFF, r.number1));
    r.number2 = static_cast<uint32_t>(number(j, "number2", where, 0, 0xFFFFFFFF, r.number2));
    r.byte1 = static_cast<uint8_t>(number(j, "byte1", where, 0, 0xFF, r.byte1));
    r.word1 = static_cast<uint16_t>(number(j, "word1", where, 0, 0xFFFF, r.word1));
    d.canBuses = static_cast<uint8_t>(number(j, "canBuses", where, 0, 255, d.canBuses));
    d.docanChannels = static_cast<uint8_t>(number(j, "docanChannels", where, 0, 255, d.docanChannels));
    d.propBuses = static_cast<uint8_t>(number(j, "propBuses", where, 0, 255, d.propBuses));
    d.ethernetPorts = static_cast<uint8_t>(number(j, "ethernetPorts", where, 0, 255, d.ethernetPorts));
    if (j.contains("usb")) {
        const json& u = j.at("usb");
        onlyKeys(u, where + ".usb", {"vendor", "product", "revision"});
        d.usbVendor = static_cast<uint16_t>(number(u, "vendor", where + ".usb", 0, 0xFFFF, d.usbVendor));
        d.usbProduct = static_cast<uint16_t>(number(u, "product", where + ".usb", 0, 0xFFFF, d.usbProduct));
        d.usbRevision = static_cast<uint16_t>(number(u, "revision", where + ".usb", 0, 0xFFFF, d.usbRevision));
    }
    d.friendlyName = text(j, "friendlyName", where, d.friendlyName);
    d.hardwareId = text(j, "hardwareId", where, d.hardwareId);
    if (j.contains("plugged")) {
        if (!j.at("plugged").is_boolean()) {
            fail(where + ".plugged", "must be true or false");
        }
        d.plugged = j.at("plugged").get<bool>();
    }
    // Gives each bus an entry in networks, all with the same local wire name. parseConfig later
    // replaces single entries by index and depends on there being exactly canBuses of them.
    d.networks.assign(d.canBuses, localNetworkName(d));
    if (j.contains("socketcan")) {
        const json& list = j.at("socketcan");
        // The length of the list becomes the bus count, which is a uint8_t, hence at most 255
        // entries. A canBuses key next to it could contradict that length and is refused.
        if (!list.is_array() || list.empty() || list.size() > 255 || j.contains("canBuses")) {
            fail(where + ".socketcan", "must be a non-empty array of interface names (and replaces canBuses)");
        }
        std::set<std::string> seen;
        for (const json& name : list) {
            // The type test must come first, since get<std::string>() throws on other JSON types
            // and the message would then not name the field.
            if (!name.is_string() || !validInterfaceName(name.get<std::string>()) ||
                !seen.insert(name.get<std::string>()).second) {
                fail(where + ".socketcan", "interface names must be distinct, 1..15 of A-Z a-z 0-9 - _ .");
            }
            d.socketcan.push_back(name.get<std::string>());
        }
        // Bus n is the nth interface of the list: for ["can0", "can1"] canBuses becomes 2 and bus
        // 1 is on the wire "socketcan:can1". The local wire names assigned above are dropped.
        d.canBuses = static_cast<uint8_t>(d.socketcan.size());
        d.networks.clear();
        for (const std::string& name : d.socketcan) {
            d.networks.push_back("socketcan:" + name);
        }
    }
    if (j.contains("ecus")) {
        d.ecus = checkedEcus(j.at("ecus"), where + ".ecus", d);
    }
    return d;
}

json parseJson(const std::string& textIn)
{
    try {
        // Syntax errors are turned into a ConfigError here to give them a readable prefix.
        return json::parse(textIn);
    } catch (const json::parse_error& e) {
        throw ConfigError{std::string("not valid JSON: ") + e.what()};
    }
}

} // namespace

bool readConfigFile(const std::string& path, std::string& text, std::string& error)
{
    // O_NONBLOCK: opening a FIFO without a writer must not wait; it is
    // refused below like any other file that is not a regular one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st { };
    // Checks the opened descriptor and not the path, so the file tested is the one read even if
    // the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return false;
    }
    // Refuses a large file before reading it. The size is tested again in the loop because it can
    // change after this call.
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigFile) {
        ::close(fd);
        error = "larger than " + std::to_string(kMaxConfigFile) + " bytes";
        return false;
    }
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close, which may overwrite errno. Text read up to this
            // point stays in text, so callers should use it only after a true result.
            error = std::string("cannot read: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxConfigFile) {
            // It grew while read.
            error = "larger than " + std::to_string(kMaxConfigFile) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The name depends on the device alone and not on the bus, which is what puts its unwired buses on
// one shared wire.
std::string localNetworkName(const DeviceConfig& device)
{
    return "local:" + device.cardName();
}

ServiceConfig defaultConfig()
{
    ServiceConfig c;
    // The wire names are filled in here as parseDevice does it, so that a default device can be
    // wired by bus index like a parsed one.
    DeviceConfig d = defaultDevice();
    d.networks.assign(d.canBuses, localNetworkName(d));
    c.devices.push_back(std::move(d));
    return c;
}

bool parseConfig(const std::string& textIn, ServiceConfig& out, std::string& error)
{
    try {
        const json j = parseJson(textIn);
        onlyKeys(j, "config", {"masterVersions", "serviceVersion", "devices", "networks"});
        // Everything is collected in a local object and moved to out at the end; a failure halfway
        // leaves out as it was.
        ServiceConfig c;
        if (j.contains("masterVersions")) {
            const json& v = j.at("masterVersions");
            onlyKeys(v, "masterVersions", {"lowest", "highest"});
            c.lowestVersion = static_cast<uint16_t>(number(v, "lowest", "masterVersions", 0, 0xFFFF, 1));
            c.highestVersion = static_cast<uint16_t>(number(v, "highest", "masterVersions", 0, 0xFFFF, 2));
        }
        c.serviceVersion = static_cast<uint32_t>(number(j, "serviceVersion", "config", 0, 0xFFFFFFFF, kServiceVersion));
        if (j.contains("devices")) {
            const json& list = j.at("devices");
            if (!list.is_array()) {
                fail("devices", "must be an array");
            }
            // Holds the pipe names in use, starting with the two that no device may take. Every
            // device adds its card name and that name with ".events", so a card name "a.events"
            // clashes with a device named "a".
            std::set<std::string> names{"muxdll.service", "muxdll.service.events"};
            std::set<std::string> interfaces;
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string where = "devices[" + std::to_string(i) + "]";
                DeviceConfig d = parseDevice(list[i], where);
                if (!names.insert(d.cardName()).second || !names.insert(d.cardName() + ".events").second) {
                    fail(where, "product and serial number clash with another device's pipe names");
                }
                // Within one device parseDevice has already refused repeated interfaces; this
                // covers two devices claiming the same one.
                for (const std::string& name : d.socketcan) {
                    if (!interfaces.insert(name).second) {
                        fail(where + ".socketcan", "interface " + name + " belongs to another device");
                    }
                }
                c.devices.push_back(std::move(d));
            }
        } else {
            // Leaving out the key gives the default device, whereas an empty array gives a service
            // without devices.
            c.devices = defaultConfig().devices;
        }
        if (j.contains("networks")) {
            const json& nets = j.at("networks");
            if (!nets.is_array()) {
                fail("networks", "must be an array");
            }
            std::set<std::string> netNames;
            std::set<std::pair<size_t, size_t>> wired;
            for (size_t n = 0; n < nets.size(); ++n) {
                const std::string where = "networks[" + std::to_string(n) + "]";
                const json& net = nets[n];
                onlyKeys(net, where, {"name", "buses", "timing"});
                const std::string name = text(net, "name", where, "");
                // The cast to unsigned char keeps UTF-8 names valid: where char is signed, a byte
                // such as 0xC3 would be negative and count as a control character.
                if (name.empty() || !netNames.insert(name).second ||
                    std::any_of(name.begin(), name.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; })) {
                    fail(where + ".name", "must be a unique non-empty text without control characters");
                }
                const std::string timing = text(net, "timing", where, "instant");
                if (timing == "wire") {
                    // Must be the same "net:" name that the buses get below, since wires are
                    // looked up by it. The prefix also keeps a configured network apart from
                    // "local:" and "socketcan:" wires.
                    c.wireNetworks.insert("net:" + name);
                } else if (timing != "instant") {
                    fail(where + ".timing", "must be \"instant\" or \"wire\"");
                }
                if (!net.contains("buses") || !net.at("buses").is_array()) {
                    fail(where + ".buses", "must be an array");
                }
                const json& buses = net.at("buses");
                for (size_t b = 0; b < buses.size(); ++b) {
                    const std::string bw = where + ".buses[" + std::to_string(b) + "]";
                    onlyKeys(buses[b], bw, {"product", "serial", "bus"});
                    const std::string product = text(buses[b], "product", bw, "");
                    const std::string serial = text(buses[b], "serial", bw, "");
                    // A device has at most 255 buses, so 254 is the highest index. Without the
                    // key, bus 0 is meant.
                    const size_t bus = number(buses[b], "bus", bw, 0, 254, 0);
                    // The list size stands for "not found", as it is no valid index.
                    size_t dev = c.devices.size();
                    for (size_t k = 0; k < c.devices.size(); ++k) {
                        if (c.devices[k].product() == product && c.devices[k].serial() == serial) {
                            dev = k;
                        }
                    }
                    if (dev == c.devices.size()) {
                        fail(bw, "no device " + printable(product) + " " + printable(serial));
                    }
                    // Guards the index into networks further down, which has one entry per bus.
                    if (bus >= c.devices[dev].canBuses) {
                        fail(bw, "device " + product + " " + serial + " has no CAN bus " + std::to_string(bus));
                    }
                    // A bus belongs to one wire, so naming it a second time is refused, be it in
                    // another network or twice in the same one.
                    if (!wired.insert({dev, bus}).second) {
                        fail(bw, "bus is already on a network");
                    }
                    // Such a bus already has the wire of its interface, and overwriting the name
                    // would detach it from that.
                    if (!c.devices[dev].socketcan.empty()) {
                        fail(bw, "bus is a SocketCAN interface");
                    }
                    c.devices[dev].networks[bus] = "net:" + name;
                }
            }
        }
        out = std::move(c);
        return true;
    } catch (const ConfigError& e) {
        // The first handler takes the checks of this code; the second takes exceptions of the JSON
        // library that no check forestalled.
        error = e.message;
    } catch (const json::exception& e) {
        error = e.what();
    }
    return false;
}

bool parseDeviceJson(const std::string& textIn, DeviceConfig& out, std::string& error)
{
    try {
        // The device comes back with the wiring parseDevice gives it, a local or SocketCAN wire,
        // because a lone device object has no networks section.
        out = parseDevice(parseJson(textIn), "device");
        return true;
    } catch (const ConfigError& e) {
        error = e.message;
    } catch (const json::exception& e) {
        error = e.what();
    }
    return false;
}

} // namespace velmora

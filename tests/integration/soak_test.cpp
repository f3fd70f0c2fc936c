// Soak: an application that listens through the library outlives crashes of
// the service. Each cycle it hears frames sent between its two buses and a
// flood of frame events; in the middle of a second flood the service is
// killed (-9) and started again; the application notices through
// ZIRVO_isServiceRunning, takes its buses up again and the next cycle must
// hear everything sent after that, each frame once.
//
// Every frame carries its number: the flood's frames their sequence number
// (velmorad numbers them from 0 in their first bytes) with a data length of
// their own per flood, the sent frames their cycle and index. So a frame
// delivered twice, a lost one, or one from an earlier service taken for a
// later one shows up whatever the timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kProduct = "ZV-4100";
constexpr const char* kSerial = "000123";
constexpr uint32_t kFloodId = 0x123; // velmorad's flood identifier
constexpr uint32_t kSentId = 0x456;
constexpr uint32_t kProbeId = 0x457;
constexpr int kKills = 3;
constexpr uint64_t kFloodFrames = 10000;
constexpr int kSentFrames = 40;
constexpr size_t kInterruptedAfter = 2000; // frames of the second flood heard before the kill
// Bounds for conditions that come true in well under a second normally; this
// generous for a loaded machine under ThreadSanitizer.
constexpr auto kBound = 60s;

// Data lengths of the floods: one whole flood per cycle, one cut short by the kill.
size_t wholeFloodLength(int cycle)
{
    return 4 + static_cast<size_t>(cycle);
} // 4 to 7
size_t cutFloodLength(int cycle)
{
    return 12 + 4 * static_cast<size_t>(cycle);
} // 12, 16, 20

// What bus 1 received, in the order of delivery.
class Heard {
public:
    static void callback(void* event, void* context)
    {
        ZIRVO_EventInfo info{};
        if (ZIRVO_Event_getInfo(event, &info) != 0 || info.kind != 3 || ZIRVO_CAN_typeEvent(&info) != 2) {
            return;
        }
        void* frame = ZIRVO_CAN_Event_frame(event);
        ZIRVO_CAN_Id id{};
        ZIRVO_CAN_Frame_id(frame, &id);
        std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(ZIRVO_CAN_Frame_dataSize(frame), 0)));
        ZIRVO_CAN_Frame_data(frame, data.data(), static_cast<int64_t>(data.size()));
        static_cast<Heard*>(context)->add(id.id, data);
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_floods.clear();
        m_sent.clear();
        m_probes.clear();
        m_strays = 0;
    }
    size_t floodSize(size_t length) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_floods.find(length);
        return it == m_floods.end() ? 0 : it->second.size();
    }
    // Sequence numbers of the flood frames of one data length.
    std::vector<uint64_t> flood(size_t length) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_floods.find(length);
        return it == m_floods.end() ? std::vector<uint64_t>{} : it->second;
    }
    // (cycle, index) of the sent frames.
    std::vector<std::pair<int, int>> sent() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }
    size_t probes(int cycle) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_probes.find(cycle);
        return it == m_probes.end() ? 0 : it->second;
    }
    size_t strays() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_strays;
    }

private:
    void add(uint32_t id, const std::vector<uint8_t>& data)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (id == kFloodId && data.size() >= 4) {
            uint64_t sequence = 0;
            for (size_t b = 0; b < data.size() && b < 8; ++b) {
                sequence |= static_cast<uint64_t>(data[b]) << (8 * b);
            }
            m_floods[data.size()].push_back(sequence);
        } else if (id == kSentId && data.size() == 3) {
            m_sent.emplace_back(data[0], data[1] | data[2] << 8);
        } else if (id == kProbeId && data.size() == 1) {
            ++m_probes[data[0]];
        } else {
            ++m_strays;
        }
    }

    mutable std::mutex m_lock;
    std::map<size_t, std::vector<uint64_t>> m_floods;
    std::vector<std::pair<int, int>> m_sent;
    std::map<int, size_t> m_probes;
    size_t m_strays = 0;
};

// The application: its device's two buses, found by product and serial
// number, with its callback on bus 1.
class Application {
public:
    explicit Application(Heard& heard)
        : m_heard(heard) { }
    ~Application() { stop(); }

    // Takes the buses up (again): waits until the service answers, finds the
    // buses (the handles stay the same when the library keeps the device),
    // moves the callback when they changed, and activates both buses, which
    // are inactive in a service that has just started.
    bool takeUp()
    {
        return zirvotest::waitFor(
            [&] {
                if (ZIRVO_isServiceRunning() != 1) {
                    return false;
                }
                void* device = ZIRVO_getDeviceBySN(kProduct, kSerial);
                void* bus0 = device ? ZIRVO_CAN_getBusByHardwareId(device, 0) : nullptr;
                void* bus1 = device ? ZIRVO_CAN_getBusByHardwareId(device, 1) : nullptr;
                if (bus0 == nullptr || bus1 == nullptr) {
                    return false;
                }
                if (bus1 != m_bus1) {
                    if (m_bus1 != nullptr) {
                        ZIRVO_CAN_deregisterCallback(m_bus1, Heard::callback);
                    }
                    ZIRVO_CAN_registerCallback(bus1, Heard::callback, &m_heard);
                    m_bus1 = bus1;
                }
                m_bus0 = bus0;
                return ZIRVO_CAN_Bus_activate(bus0) == ZIRVO_OK && ZIRVO_CAN_Bus_activate(bus1) == ZIRVO_OK;
            },
            kBound, 20ms);
    }

    // Waits until bus 1 hears the new service. Until the library's reader has
    // worked through what the killed service sent last, its events pipe is the
    // old one, and frames of the new service have no reader. So, as a
    // listening application does, it asks bus 1 something in each round (a
    // request connects a lost events pipe again) and sends a probe frame,
    // until a probe arrives.
    bool hearsAgain(int cycle)
    {
        void* frame = ZIRVO_CAN_Frame_new();
        const ZIRVO_CAN_Id id{0, kProbeId};
        ZIRVO_CAN_Frame_setId(frame, &id);
        const uint8_t data[1] = {static_cast<uint8_t>(cycle)};
        ZIRVO_CAN_Frame_setData(frame, data, sizeof data);
        const bool heard = zirvotest::waitFor(
            [&] {
                ZIRVO_CAN_Bus_isActivated(m_bus1);
                ZIRVO_CAN_sendFrame(m_bus0, frame);
                return zirvotest::waitFor([&] { return m_heard.probes(cycle) > 0; }, 500ms);
            },
            kBound, 0ms);
        ZIRVO_CAN_Frame_delete(frame);
        return heard;
    }

    // Sends the numbered frames of a cycle from bus 0 to bus 1.
    bool send(int cycle)
    {
        void* frame = ZIRVO_CAN_Frame_new();
        const ZIRVO_CAN_Id id{0, kSentId};
        ZIRVO_CAN_Frame_setId(frame, &id);
        bool ok = true;
        for (int i = 0; i < kSentFrames && ok; ++i) {
            const uint8_t data[3] = {static_cast<uint8_t>(cycle), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            ZIRVO_CAN_Frame_setData(frame, data, sizeof data);
            ok = ZIRVO_CAN_sendFrame(m_bus0, frame) == ZIRVO_OK;
        }
        ZIRVO_CAN_Frame_delete(frame);
        return ok;
    }

    void stop()
    {
        if (m_bus1 != nullptr) {
            ZIRVO_CAN_deregisterCallback(m_bus1, Heard::callback);
            m_bus1 = nullptr;
        }
    }

private:
    Heard& m_heard;
    void* m_bus0 = nullptr;
    void* m_bus1 = nullptr;
};

size_t sentOf(const Heard& heard, int cycle)
{
    size_t n = 0;
    for (const auto& [c, i] : heard.sent()) {
        n += c == cycle ? 1 : 0;
    }
    return n;
}

// Whether `sequence` is 0, 1, 2, ...: nothing lost before its end, nothing twice.
bool countsUp(const std::vector<uint64_t>& sequence)
{
    for (size_t i = 0; i < sequence.size(); ++i) {
        if (sequence[i] != i) {
            return false;
        }
    }
    return true;
}

TEST(Soak, ListenerOutlivesServiceCrashesWithoutLosingOrDoublingFrames)
{
    // Kept to the end of the process: a delivery under way when the callback
    // is taken off may still reach it.
    static Heard heard;
    heard.clear();
    zirvotest::VelmoradProcess service;
    Application app(heard);
    const std::string flood = std::string("flood ") + kProduct + " " + kSerial + " 1 ";

    for (int cycle = 0; cycle <= kKills; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(app.takeUp());
        ASSERT_TRUE(app.hearsAgain(cycle));

        // Frames sent after the reconnection all arrive, once. Their arrival
        // also shows that the service has taken the new events pipe in, so
        // that the flood below has its reader.
        ASSERT_TRUE(app.send(cycle));
        ASSERT_TRUE(zirvotest::waitFor([&] { return sentOf(heard, cycle) >= kSentFrames; }, kBound))
            << sentOf(heard, cycle) << " of " << kSentFrames;

        const size_t whole = wholeFloodLength(cycle);
        ASSERT_EQ(service.control(flood + std::to_string(kFloodFrames) + " " + std::to_string(whole)),
                  "ok flood " + std::to_string(kFloodFrames));
        ASSERT_TRUE(zirvotest::waitFor([&] { return heard.floodSize(whole) >= kFloodFrames; }, kBound))
            << heard.floodSize(whole) << " of " << kFloodFrames;

        if (cycle == kKills) {
            // Frames come in the order the service sent them: once these
            // are heard, a second delivery of any flood frame would have
            // been heard too.
            ASSERT_TRUE(app.send(kKills + 1));
            ASSERT_TRUE(zirvotest::waitFor([&] { return sentOf(heard, kKills + 1) >= kSentFrames; }, kBound));
            break;
        }

        // A flood far longer than the test waits for, cut by the kill.
        const size_t cut = cutFloodLength(cycle);
        std::thread control([&] { service.control(flood + "100000000 " + std::to_string(cut), 120s); });
        const bool flowing =
            zirvotest::waitFor([&] { return heard.floodSize(cut) >= kInterruptedAfter; }, kBound);
        service.killHard();
        control.join();
        ASSERT_TRUE(flowing);

        EXPECT_TRUE(zirvotest::waitFor([] { return ZIRVO_isServiceRunning() == 0; }, kBound, 20ms));
        service.restart();
    }
    app.stop();

    for (int cycle = 0; cycle <= kKills; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const auto whole = heard.flood(wholeFloodLength(cycle));
        EXPECT_EQ(whole.size(), kFloodFrames);
        EXPECT_TRUE(countsUp(whole));
        if (cycle < kKills) {
            const auto cut = heard.flood(cutFloodLength(cycle));
            EXPECT_GE(cut.size(), kInterruptedAfter);
            EXPECT_TRUE(countsUp(cut)) << "a frame of the flood cut by the kill was lost or doubled";
        }
    }
    std::map<std::pair<int, int>, int> times;
    for (const auto& frame : heard.sent()) {
        ++times[frame];
    }
    for (int cycle = 0; cycle <= kKills + 1; ++cycle) {
        for (int i = 0; i < kSentFrames; ++i) {
            EXPECT_EQ(times[std::make_pair(cycle, i)], 1) << "frame " << i << " of cycle " << cycle;
        }
    }
    EXPECT_EQ(heard.strays(), 0u);
}

} // namespace

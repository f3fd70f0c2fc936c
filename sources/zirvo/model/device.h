#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cardeventsink.h"
#include "eventobserver.h"
#include "eventrouting.h"
#include "mastermessage.h"

namespace zirvo {

class CardClient;
class CanBus;
class DoCanBus;
class DoCanChannel;
class DoCanLogicalChannel;
class EthernetBus;
class PropBus;

// One interface device as the application sees it (the device handle).
// Holds the service's record, the card client and every bus object of the
// device. A Device is never freed while the application may hold its
// handle: the directory retires it instead (pipes closed, memory kept), and
// the Device owns its card client and buses for as long as it lives.
//
// Threads: the Device is the event sink of its card client. cardEvent,
// beginBatch and endBatch run on the card client's events thread only; they
// route each event through m_routing to its bus, whose own locks cover the
// delivery. The DoCAN pool is guarded by m_doCanLock (see doCanLock).
class Device : public CardEventSink {
public:
    // Copies the record, takes the card client, installs itself as the
    // client's event sink, connects it and, only when that succeeds, creates
    // the buses.
    Device(const DeviceRecord& record, std::unique_ptr<CardClient> cardClient);
    ~Device() override;

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Asks the service for the CAN bus, logical channel and PROP bus counts
    // and makes one object per bus, plus Ethernet bus 0.
    virtual void createBuses();

    const DeviceRecord& record() const { return m_record; }
    // True when the card client connected at construction (the buses were
    // enumerated).
    bool enumerated() const { return m_enumerated; }
    CardClient* cardClient() const { return m_cardClient.get(); }
    // The buses the device's events are routed to, by index.
    const EventRouting& eventRouting() const { return m_routing; }

    // CardEventSink: the events of the card client, each routed to its bus;
    // the events of one chunk form one EventBatch. Events thread only.
    void cardEvent(CardEvent& event) override;
    void beginBatch() override;
    void endBatch() override;

    int32_t canBusCount() const;
    int32_t doCanBusCount() const;
    int32_t logicalChannelCount() const;
    int32_t unusedLogicalChannelCount() const;
    int32_t ethernetBusCount() const;
    int32_t propBusCount() const;

    // The first bus whose index, as an unsigned 8-bit value, equals id;
    // null when none (an id above 255 never matches).
    CanBus* canBusByHardwareId(int32_t id) const;
    DoCanBus* doCanBusByHardwareId(int32_t id) const;
    EthernetBus* ethernetBusByHardwareId(int32_t id) const;
    PropBus* propBusByHardwareId(int32_t id) const;

    // Position lookups (tests and the bus families).
    CanBus* canBusAt(int32_t position) const;
    DoCanBus* doCanBusAt(int32_t position) const;
    DoCanLogicalChannel* logicalChannelAt(int32_t position) const;

    // The last logical channel whose index equals index (8-bit compare).
    DoCanLogicalChannel* logicalChannelByIndex(int32_t index) const;
    // The last DoCAN channel whose transmitter or receiver has that index.
    DoCanChannel* doCanChannelByLogicalChannel(int32_t index) const;
    // The first logical channel, in pool order, that is not in use.
    DoCanLogicalChannel* firstUnusedLogicalChannel() const;

    // Null when fewer than `unusedNeeded` logical channels are unused (two
    // for the application's channels; the extension's opens may ask for the
    // last one); otherwise a new channel whose index is the current channel
    // count.
    DoCanChannel* createDoCanChannel(DoCanBus* bus, int32_t unusedNeeded = 2);
    // 0 when the channel was held, else 8. The channel's logical channels
    // are released (one request each) and the object is kept, retired, as
    // long as the device lives: a stale handle never reaches freed memory.
    int32_t deleteDoCanChannel(DoCanChannel* channel);
    int32_t doCanChannelCount() const;
    // ClearChannels request on protocol 3; 4 without sending otherwise.
    int32_t clearDoCanChannels();

    bool propSupported() const;

    // Guards the DoCAN pool: the channel list and the logical channels'
    // use flags and reassembly state. Re-entrant so that pool operations
    // may call each other.
    std::recursive_mutex& doCanLock() const { return m_doCanLock; }

    // Directory bookkeeping: a retired device refuses to reconnect and has
    // its pipes closed (see ZirvoCore). Revive undoes the refusal.
    void retire();
    void revive();
    bool isRetired() const;

private:
    DeviceRecord m_record;
    std::unique_ptr<CardClient> m_cardClient;
    // The bus lists are filled by the constructor and never change
    // afterwards, so readers on any thread need no lock.
    std::vector<std::unique_ptr<CanBus>> m_canBuses;
    std::vector<std::unique_ptr<DoCanBus>> m_doCanBuses;
    std::vector<std::unique_ptr<DoCanChannel>> m_doCanChannels;        // guarded by m_doCanLock
    std::vector<std::unique_ptr<DoCanChannel>> m_retiredDoCanChannels; // released; guarded by m_doCanLock
    // Filled by createBuses under m_doCanLock (the events thread may look
    // logical channels up meanwhile); never changes afterwards.
    std::vector<std::unique_ptr<DoCanLogicalChannel>> m_logicalChannels;
    std::vector<std::unique_ptr<EthernetBus>> m_ethernetBuses;
    std::vector<std::unique_ptr<PropBus>> m_propBuses;
    mutable std::recursive_mutex m_doCanLock;
    bool m_enumerated = false; // set by the constructor only
    EventRouting m_routing;    // filled by createBuses; locked inside
    // The batch of the chunk being delivered; events thread only.
    std::optional<EventBatch> m_batch;
    int m_batchDepth = 0; // events thread only
};

} // namespace zirvo

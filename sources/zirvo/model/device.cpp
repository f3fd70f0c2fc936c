/*
 * Connects one interface device, turns the bus counts it reports into owned objects, and then
 * serves lookups on them and manages the DoCAN channels. The constructor installs the event sink,
 * connects and creates the buses in that order; events then arrive on the client's thread and go
 * through m_routing to their bus. The logical channels form a fixed pool from which a DoCanChannel
 * borrows up to two under m_doCanLock. Teardown stops event delivery before it frees anything.
 */
#include "device.h"

#include <algorithm>

#include "canbus.h"
#include "cardclient.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanlogicalchannel.h"
#include "ethernetbus.h"
#include "propbus.h"
#include "protocolclientcan.h"
#include "protocolclientdocan.h"
#include "protocolclientprop.h"

namespace zirvo {

namespace {

// A bus lookup by hardware id: the first bus whose 8-bit index equals id.
template <class List>
auto findByHardwareId(const List& buses, int32_t id) -> decltype(buses.front().get())
{
    for (const auto& bus : buses) {
        if (static_cast<int32_t>(bus->index8()) == id) {
            return bus.get();
        }
    }
    return nullptr;
}

template <class List>
auto at(const List& buses, int32_t position) -> decltype(buses.front().get())
{
    if (position < 0 || static_cast<size_t>(position) >= buses.size()) {
        return nullptr;
    }
    return buses[static_cast<size_t>(position)].get();
}

} // namespace

Device::Device(const DeviceRecord& record, std::unique_ptr<CardClient> cardClient)
    : m_record(record),
      m_cardClient(std::move(cardClient)),
      m_routing(this)
{
    // Installed before the events thread can start: it delivers to the
    // buses as soon as they are routed.
    if (m_cardClient) {
        m_cardClient->setEventSink(this);
    }
    // When the connection fails the device still exists with empty lists, so counts read 0 and
    // lookups give null. Called from a constructor, createBuses runs as Device's own version even
    // if a subclass overrides it.
    if (m_cardClient && m_cardClient->connect()) {
        m_enumerated = true;
        createBuses();
    }
}

Device::~Device()
{
    // Stop event delivery before any bus goes away, then drop the channels
    // (they free their logical channels), the buses and the card client.
    if (m_cardClient) {
        m_cardClient->close();
        m_cardClient->setEventSink(nullptr);
    }
    {
        // The pool goes away with the device: the channels free their
        // logical channels without asking the service.
        std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
        // detach() empties both sides of a channel, so the destructors run by the clear below find
        // nothing to release. Retired channels already gave up their sides in retire().
        for (auto& channel : m_doCanChannels) {
            channel->detach();
        }
        m_doCanChannels.clear();
        m_retiredDoCanChannels.clear();
    }
    // The order follows the raw pointers: a DoCanBus points to its CanBus, so the CAN buses go
    // after it, and the card client handed to the buses goes last.
    m_propBuses.clear();
    m_ethernetBuses.clear();
    m_logicalChannels.clear();
    m_doCanBuses.clear();
    m_canBuses.clear();
    m_cardClient.reset();
}

// A failed count read is treated as zero, so it leaves that family empty without stopping the
// rest. Logical channels are asked for only when the client has the CAN protocol too.
void Device::createBuses()
{
    CardClient* client = m_cardClient.get();
    if (client == nullptr) {
        return;
    }
    if (protocolClientCan* can = client->canProtocol()) {
        uint8_t count = 0;
        if (can->parse(CanBusCount, client->sendRequest(can->build(CanBusCount)), &count) != 0) {
            count = 0;
        }
        for (int32_t i = 0; i < count; ++i) {
            auto canBus = std::make_unique<CanBus>(i, client, this);
            auto doCanBus = std::make_unique<DoCanBus>(i, client, this, canBus.get());
            // Routing gets the raw pointer before the move below empties canBus. Moving the
            // unique_ptr or growing the vector leaves the bus at the same address, so the routed
            // pointer stays valid.
            m_routing.addCanBus(canBus.get());
            m_routing.addDoCanBus(doCanBus.get());
            m_canBuses.push_back(std::move(canBus));
            m_doCanBuses.push_back(std::move(doCanBus));
        }
        if (protocolClientDoCan* docan = client->doCanProtocol()) {
            uint8_t channels = 0;
            if (docan->readLogicalChannelCount(client->sendRequest(docan->buildLogicalChannelCount()), &channels) != 0) {
                channels = 0;
            }
            // The events thread may already deliver DoCAN events to the
            // buses made above, and looks logical channels up: the pool is
            // filled under the DoCAN lock.
            std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
            for (int32_t i = 0; i < channels; ++i) {
                m_logicalChannels.push_back(std::make_unique<DoCanLogicalChannel>(i, client, this));
            }
        }
    }
    m_ethernetBuses.push_back(std::make_unique<EthernetBus>(0, client, this));
    if (protocolClientProp* prop = client->propProtocol()) {
        uint8_t count = 0;
        if (prop->readBusCount(client->sendRequest(prop->buildBusCount()), &count) != 0) {
            count = 0;
        }
        for (int32_t i = 0; i < count; ++i) {
            m_propBuses.push_back(std::make_unique<PropBus>(i, client, this));
            m_routing.addPropBus(m_propBuses.back().get());
        }
    }
}

void Device::cardEvent(CardEvent& event)
{
    m_routing.route(event);
}

// Nested calls share one batch: for begin, begin, end, end the depth goes 1, 2, 1, 0, so the first
// begin makes the batch and the last end drops it.
void Device::beginBatch()
{
    if (m_batchDepth++ == 0) {
        m_batch.emplace();
    }
}

void Device::endBatch()
{
    if (--m_batchDepth == 0) {
        m_batch.reset();
    }
}

int32_t Device::canBusCount() const
{
    return static_cast<int32_t>(m_canBuses.size());
}

int32_t Device::doCanBusCount() const
{
    return static_cast<int32_t>(m_doCanBuses.size());
}

int32_t Device::logicalChannelCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    return static_cast<int32_t>(m_logicalChannels.size());
}

// The number can be out of date once the lock is dropped on return. A caller that acts on it must
// hold doCanLock() around both steps, as createDoCanChannel does.
int32_t Device::unusedLogicalChannelCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    int32_t unused = 0;
    for (const auto& channel : m_logicalChannels) {
        if (!channel->inUse()) {
            ++unused;
        }
    }
    return unused;
}

int32_t Device::ethernetBusCount() const
{
    return static_cast<int32_t>(m_ethernetBuses.size());
}

int32_t Device::propBusCount() const
{
    return static_cast<int32_t>(m_propBuses.size());
}

CanBus* Device::canBusByHardwareId(int32_t id) const
{
    return findByHardwareId(m_canBuses, id);
}

DoCanBus* Device::doCanBusByHardwareId(int32_t id) const
{
    return findByHardwareId(m_doCanBuses, id);
}

EthernetBus* Device::ethernetBusByHardwareId(int32_t id) const
{
    return findByHardwareId(m_ethernetBuses, id);
}

PropBus* Device::propBusByHardwareId(int32_t id) const
{
    return findByHardwareId(m_propBuses, id);
}

CanBus* Device::canBusAt(int32_t position) const
{
    return at(m_canBuses, position);
}

DoCanBus* Device::doCanBusAt(int32_t position) const
{
    return at(m_doCanBuses, position);
}

DoCanLogicalChannel* Device::logicalChannelAt(int32_t position) const
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    return at(m_logicalChannels, position);
}

DoCanLogicalChannel* Device::logicalChannelByIndex(int32_t index) const
{
    // Keeps the low eight bits, so 257 looks for index 1, whereas the hardware id lookups find
    // nothing for 257. The loop has no early exit, which is what makes the last match win.
    const auto wanted = static_cast<uint8_t>(index);
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    DoCanLogicalChannel* found = nullptr;
    for (const auto& channel : m_logicalChannels) {
        if (channel->index8() == wanted) {
            found = channel.get();
        }
    }
    return found;
}

// Searches the live list only, so a deleted channel is no longer found. transmitter() and
// receiver() lock m_doCanLock again, which works because it is recursive.
DoCanChannel* Device::doCanChannelByLogicalChannel(int32_t index) const
{
    const auto wanted = static_cast<uint8_t>(index);
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    DoCanChannel* found = nullptr;
    for (const auto& channel : m_doCanChannels) {
        const DoCanLogicalChannel* tx = channel->transmitter();
        const DoCanLogicalChannel* rx = channel->receiver();
        if ((tx != nullptr && tx->index8() == wanted) || (rx != nullptr && rx->index8() == wanted)) {
            found = channel.get();
        }
    }
    return found;
}

// Does not reserve what it returns, so two callers could get the same one. Hold doCanLock() from
// this call until take(), as DoCanChannel does.
DoCanLogicalChannel* Device::firstUnusedLogicalChannel() const
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    for (const auto& channel : m_logicalChannels) {
        if (!channel->inUse()) {
            return channel.get();
        }
    }
    return nullptr;
}

DoCanChannel* Device::createDoCanChannel(DoCanBus* bus, int32_t unusedNeeded)
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    // A request for 0 or fewer counts as 1, so the constructor below finds a logical channel for
    // its transmitter. The lock is held from the count to the construction, so no other thread can
    // take that one in between.
    if (unusedLogicalChannelCount() < std::max<int32_t>(unusedNeeded, 1)) {
        return nullptr;
    }
    const auto index = static_cast<int32_t>(m_doCanChannels.size());
    m_doCanChannels.push_back(std::make_unique<DoCanChannel>(index, m_cardClient.get(), this, bus));
    return m_doCanChannels.back().get();
}

// Compares addresses before touching the object, so null or a second delete of the same channel
// gives 8.
int32_t Device::deleteDoCanChannel(DoCanChannel* channel)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
        auto it = m_doCanChannels.begin();
        while (it != m_doCanChannels.end() && it->get() != channel) {
            ++it;
        }
        if (it == m_doCanChannels.end()) {
            return 8;
        }
        // Later channels move up; their indices do not change.
        m_retiredDoCanChannels.push_back(std::move(*it));
        // The move left a null entry behind, and the searches dereference each entry, so it is
        // erased under the same lock.
        m_doCanChannels.erase(it);
    }
    // The releases are exchanged without the lock, so that event delivery
    // never waits for them.
    channel->retire();
    return 0;
}

int32_t Device::doCanChannelCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_doCanLock);
    return static_cast<int32_t>(m_doCanChannels.size());
}

// The cast gives null for a missing protocol as well as for another protocol class, and both end
// in 4. The channel list and the in-use flags are not changed here.
int32_t Device::clearDoCanChannels()
{
    CardClient* client = m_cardClient.get();
    const auto* docan = client != nullptr ? dynamic_cast<const ProtocolClientDoCanV3*>(client->doCanProtocol()) : nullptr;
    if (docan == nullptr) {
        return 4;
    }
    return docan->readClearChannels(client->sendRequest(docan->buildClearChannels()));
}

bool Device::propSupported() const
{
    return !m_propBuses.empty();
}

void Device::retire()
{
    if (m_cardClient) {
        m_cardClient->setRetired(true);
    }
}

void Device::revive()
{
    if (m_cardClient) {
        m_cardClient->setRetired(false);
    }
}

bool Device::isRetired() const
{
    return m_cardClient && m_cardClient->retired();
}

} // namespace zirvo

/*
 * Exchanges the DoCAN requests of one logical channel with the card and joins the message pieces
 * reported for it. A request takes one path: the protocol object builds it, the card client sends
 * it, and the protocol object turns the answer into the return code. State a request needs is
 * copied out under the lock first. `setup` sends the bus and addressing stored earlier, so these
 * must be set before it. Reported events go through `processEvent`, which gathers their bytes in
 * m_pending until a complete event arrives.
 */
#include "docanlogicalchannel.h"

#include <algorithm>

#include "cardclient.h"
#include "device.h"
#include "docanbus.h"
#include "docanframeevent.h"
#include "kalvento/zxmessagelogger.h"
#include "protocolclientdocan.h"

namespace zirvo {

namespace {

// ConfigureLogicalChannel flag bits.
constexpr uint8_t flagSetUp = 0x01;
constexpr uint8_t flagTransmit = 0x02;
constexpr uint8_t flagExtendedId = 0x04;
constexpr uint8_t flagExtension = 0x08;
constexpr uint8_t flagOption = 0x10;
constexpr uint8_t flagVariant2 = 0x20;
// Contains the bit of flagVariant2 (0x60 = 0x40 | 0x20), so a receiver has to compare both bits to
// tell the variants apart.
constexpr uint8_t flagVariant3 = 0x60;

// The identifier as sent: 29 bits for an extended address, else the low
// 11 bits.
uint32_t wireId(const DoCanAddress& address)
{
    // Id 0x18DA10F1 passes unchanged as an extended address; otherwise 0xFFFF leaves 0x10F1 and
    // 0x7FF leaves 0x0F1.
    return address.isExtendedId == 1 ? (address.id & 0x1FFFFFFFu) : ((address.id & 0xFFFFu) & 0x7FFu);
}

// Memory kept by an idle reassembly buffer; a larger one is given back.
constexpr size_t keptCapacity = 64 * 1024;

} // namespace

DoCanLogicalChannel::DoCanLogicalChannel(int32_t index, CardClient* client, Device* device)
    : Bus(index, client, device)
{
}

DoCanLogicalChannel::~DoCanLogicalChannel() = default;

std::unique_lock<std::recursive_mutex> DoCanLogicalChannel::lock() const
{
    // The caller must keep the returned guard in a variable: a discarded result unlocks at once.
    return std::unique_lock<std::recursive_mutex>(device() != nullptr ? device()->doCanLock() : m_ownLock);
}

protocolClientDoCan* DoCanLogicalChannel::protocol() const
{
    // A non-null result implies a card client, which is why callers test only the protocol object
    // before using cardClient().
    return cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
}

bool DoCanLogicalChannel::inUse() const
{
    auto guard = lock();
    return m_inUse != 0;
}

void DoCanLogicalChannel::setInUse(bool inUse)
{
    auto guard = lock();
    m_inUse = inUse ? 1 : 0;
}

DoCanBus* DoCanLogicalChannel::bus() const
{
    auto guard = lock();
    return m_bus;
}

void DoCanLogicalChannel::setBus(DoCanBus* bus)
{
    auto guard = lock();
    m_bus = bus;
}

// Sets both fields under one guard, so no thread holding the lock sees the channel in use with its
// previous bus.
void DoCanLogicalChannel::take(DoCanBus* bus)
{
    auto guard = lock();
    m_inUse = 1;
    m_bus = bus;
}

int32_t DoCanLogicalChannel::setParameter(int32_t parameter, int32_t value)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    // The cast wraps instead of clamping: 300 is sent as 44 and -1 as 255.
    return docan->readSetParameter(
        cardClient()->sendRequest(docan->buildSetParameter(index8(), parameter, static_cast<uint8_t>(value))));
}

int32_t DoCanLogicalChannel::setSTMin(int32_t value)
{
    ZX_DEBUG("docanlogicalchannel", 90, "DoCanLogicalChannel::setSTMin") << "set stmin on " << index();
    return setParameter(StMin, value);
}

int32_t DoCanLogicalChannel::parameter(int32_t parameter, uint8_t* value)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    return docan->readParameter(cardClient()->sendRequest(docan->buildParameter(index8(), parameter)), value);
}

int32_t DoCanLogicalChannel::setTiming(int32_t t1, int32_t t2, int32_t t3)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    uint16_t first = 0;
    {
        // The value is 0 until `timing` has succeeded once; calling that first sends the device's
        // own first value back to it.
        auto guard = lock();
        first = m_firstTiming;
    }
    return docan->readSetTiming(cardClient()->sendRequest(
        docan->buildSetTiming(index8(), first, static_cast<uint16_t>(t1), static_cast<uint16_t>(t2),
                              static_cast<uint16_t>(t3))));
}

int32_t DoCanLogicalChannel::timing(uint16_t* t1, uint16_t* t2, uint16_t* t3)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    uint16_t first = 0;
    const int32_t code = docan->readTiming(cardClient()->sendRequest(docan->buildTiming(index8())), &first, t1, t2, t3);
    // A failed exchange leaves the kept value as it was, so a later `setTiming` still sends the
    // last one read.
    if (code == 0) {
        auto guard = lock();
        m_firstTiming = first;
    }
    return code;
}

int32_t DoCanLogicalChannel::send(uint32_t count, const uint8_t* data)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    // A null message builds no request; the empty exchange then reads 255.
    return docan->readSend(cardClient()->sendRequest(docan->buildSend(index8(), count, data)));
}

int32_t DoCanLogicalChannel::setup(bool transmit, bool option, int32_t variant)
{
    uint8_t busIndex = 0;
    // Example: transmit, option and variant 3 give 0x01 | 0x02 | 0x10 | 0x60 = 0x73; an extended
    // identifier makes it 0x77.
    uint8_t flags = transmit ? (flagSetUp | flagTransmit) : flagSetUp;
    uint32_t sourceId = 0;
    uint32_t destinationId = 0;
    uint8_t sourceExtensionByte = 0;
    uint8_t destinationExtensionByte = 0;
    {
        auto guard = lock();
        // Tested before the protocol object, so a channel lacking both returns 8, not 255.
        if (m_bus == nullptr) {
            return 8;
        }
        busIndex = m_bus->index8();
        if (option) {
            flags |= flagOption;
        }
        if (variant == 2) {
            flags |= flagVariant2;
        } else if (variant == 3) {
            flags |= flagVariant3;
        }
        // One flag covers both directions: either extended address sets it, while wireId masks
        // each identifier by its own isExtendedId.
        if (m_destination.isExtendedId == 1 || m_source.isExtendedId == 1) {
            flags |= flagExtendedId;
        }
        if (m_sourceExtension == 1 || m_destinationExtension == 1) {
            flags |= flagExtension;
        }
        // Copied under the same guard as the flags, so a concurrent address change cannot mix old
        // flags with new identifiers.
        sourceId = wireId(m_source);
        destinationId = wireId(m_destination);
        sourceExtensionByte = m_sourceExtensionByte;
        destinationExtensionByte = m_destinationExtensionByte;
    }
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    return docan->readConfigureLogicalChannel(cardClient()->sendRequest(docan->buildConfigureLogicalChannel(
        index8(), busIndex, flags, sourceId, destinationId, sourceExtensionByte, destinationExtensionByte)));
}

int32_t DoCanLogicalChannel::release()
{
    uint8_t busIndex = 0;
    {
        auto guard = lock();
        if (m_bus == nullptr) {
            return 8;
        }
        busIndex = m_bus->index8();
    }
    int32_t code = 255;
    if (protocolClientDoCan* docan = protocol()) {
        // Flags 0 lack flagSetUp, which `setup` sends every time; that is what tells the two uses
        // of this request apart.
        code = docan->readConfigureLogicalChannel(
            cardClient()->sendRequest(docan->buildConfigureLogicalChannel(index8(), busIndex, 0, 0, 0, 0, 0)));
    }
    // Comes after the exchange, so inUse() stays true until the answer is read. The early return
    // above, without a bus, leaves the flag unchanged.
    setInUse(false);
    return code;
}

int32_t DoCanLogicalChannel::state(uint8_t* active)
{
    protocolClientDoCan* docan = protocol();
    if (docan == nullptr) {
        return 255;
    }
    // The request names this logical channel (its own index), since the
    // answer is applied to it; the service reads the byte the same way
    // (docs/docan-wire.md).
    uint8_t flags = 0;
    const int32_t code =
        docan->readLogicalChannelState(cardClient()->sendRequest(docan->buildLogicalChannelState(index8())), &flags);
    // On any other code neither the in-use flag nor `active` is written.
    if (code == 0) {
        const uint8_t bit = flags & 0x01;
        {
            auto guard = lock();
            m_inUse = bit;
        }
        if (active != nullptr) {
            *active = bit;
        }
    }
    return code;
}

// Only stores the values; the device learns of them at the next `setup`.
int32_t DoCanLogicalChannel::setSource(const DoCanAddress& address, bool extension, uint8_t extensionByte)
{
    auto guard = lock();
    m_source = address;
    m_sourceExtension = extension ? 1 : 0;
    m_sourceExtensionByte = extensionByte;
    return 0;
}

int32_t DoCanLogicalChannel::setDestination(const DoCanAddress& address, bool extension, uint8_t extensionByte)
{
    auto guard = lock();
    m_destination = address;
    m_destinationExtension = extension ? 1 : 0;
    m_destinationExtensionByte = extensionByte;
    return 0;
}

int32_t DoCanLogicalChannel::source(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte) const
{
    // One guard spans the three copies, so they belong to the same `setSource` call. Null outputs
    // are skipped.
    auto guard = lock();
    if (address != nullptr) {
        *address = m_source;
    }
    if (extension != nullptr) {
        *extension = m_sourceExtension;
    }
    if (extensionByte != nullptr) {
        *extensionByte = m_sourceExtensionByte;
    }
    return 0;
}

int32_t DoCanLogicalChannel::destination(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte) const
{
    auto guard = lock();
    if (address != nullptr) {
        *address = m_destination;
    }
    if (extension != nullptr) {
        *extension = m_destinationExtension;
    }
    if (extensionByte != nullptr) {
        *extensionByte = m_destinationExtensionByte;
    }
    return 0;
}

// Each getter and setter locks for itself, so the copy is atomic as a whole only when the caller
// already holds the lock, which is recursive. The destination is stored before the locals are
// reused for the source.
void DoCanLogicalChannel::copyAddressesFrom(const DoCanLogicalChannel& other)
{
    DoCanAddress address{};
    uint8_t extension = 0;
    uint8_t extensionByte = 0;
    other.destination(&address, &extension, &extensionByte);
    setDestination(address, extension == 1, extensionByte);
    other.source(&address, &extension, &extensionByte);
    setSource(address, extension == 1, extensionByte);
}

// Takes no lock itself; the caller must hold it.
void DoCanLogicalChannel::resetReassembly()
{
    m_pending.clear();
    // clear() keeps the capacity, so ordinary messages reuse the memory, while one large message
    // does not pin it on every idle channel.
    if (m_pending.capacity() > keptCapacity) {
        m_pending.shrink_to_fit();
    }
    m_pendingLimit = maxMessageSize;
    m_dropping = false;
}

bool DoCanLogicalChannel::processEvent(DoCanFrameEvent* event)
{
    if (event == nullptr) {
        return false;
    }
    auto guard = lock();
    const Kalvento::ByteArray& data = event->data();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    // A negative size counts as 0, since the cast alone would turn it into a huge length.
    const auto size = static_cast<size_t>(std::max<int32_t>(data.size(), 0));
    // Appends the piece unless the message would pass its bound, in which
    // case the message is dropped up to its complete event.
    auto append = [&]() {
        if (m_dropping) {
            return;
        }
        // Reaching the bound exactly is allowed. With a bound of 10 and 6 bytes held, a piece of 4
        // fits; a piece of 5 clears the buffer and starts dropping.
        if (m_pending.size() + size > m_pendingLimit) {
            m_pending.clear();
            m_dropping = true;
            return;
        }
        m_pending.insert(m_pending.end(), bytes, bytes + size);
    };

    switch (doCanEventRole(event->subtype())) {
    case DoCanEventFirstSegment:
        // A stale unfinished message is discarded.
        resetReassembly();
        // An announced length can only lower the bound; without one it stays at maxMessageSize
        // from the reset.
        if (event->announcesLength()) {
            m_pendingLimit = std::min(event->length(), maxMessageSize);
        }
        append();
        return true;
    // Returns true even while dropping: of a dropped message only the complete event is withheld.
    case DoCanEventNextSegment:
        append();
        return true;
    case DoCanEventComplete: {
        append();
        // Saved before the reset below, which clears m_dropping.
        const bool deliver = !m_dropping;
        // Equal sizes mean this event already carries the whole message, and the copy is skipped.
        // With 6 bytes held and 4 arriving, 10 differs from 4, so the event's data becomes all 10
        // bytes.
        if (deliver && m_pending.size() != size) {
            // Pieces came before this one: the event now holds all of them.
            event->setData(Kalvento::ByteArray(reinterpret_cast<const char*>(m_pending.data()),
                                               static_cast<int64_t>(m_pending.size())));
        }
        resetReassembly();
        return deliver;
    }
    case DoCanEventError:
        // The transfer failed: its partial message must not end up in front
        // of the next one.
        resetReassembly();
        // The error event itself still reaches the callbacks.
        return true;
    default:
        return true; // control frames add nothing
    }
}

size_t DoCanLogicalChannel::pendingSize() const
{
    auto guard = lock();
    return m_pending.size();
}

} // namespace zirvo

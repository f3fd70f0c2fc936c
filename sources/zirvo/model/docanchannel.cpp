/*
 * Presents up to two borrowed logical channels, a transmitter and a receiver, as one DoCAN
 * channel. The setters, getters and send pick a side, possibly take a logical channel from the
 * device's pool for it, and pass the call on. setup() decides which sides remain, and after it the
 * setters stop taking new ones. Both sides and the flags are guarded by the device's DoCAN lock,
 * and once a channel is released its operations return 8.
 */
#include "docanchannel.h"

#include "device.h"
#include "docanlogicalchannel.h"
#include "protocolclientdocan.h"

namespace zirvo {

namespace {
constexpr int32_t codeBusNull = 8;
constexpr int32_t codeChannelNotSet = 10;
constexpr int32_t codeNoLogicalChannel = 11;
constexpr int32_t codeComm = 6;
} // namespace

DoCanChannel::DoCanChannel(int32_t index, CardClient* client, Device* device, DoCanBus* bus)
    : Bus(index, client, device),
      m_bus(bus)
{
    if (device == nullptr) {
        return;
    }
    // Finding and taking must happen under one lock, or two channels could pick the same logical
    // channel. The receiver stays null until a setter, a getter or setup() needs it.
    auto guard = lock();
    m_transmitter = device->firstUnusedLogicalChannel();
    if (m_transmitter != nullptr) {
        m_transmitter->take(bus);
    }
}

DoCanChannel::~DoCanChannel()
{
    releaseSide(Side::Transmitter);
    releaseSide(Side::Receiver);
}

// All channels of a device share its lock, because they compete for one pool; m_ownLock serves a
// channel without a device. The lock is moved out to the caller and lasts as long as the caller's
// guard.
std::unique_lock<std::recursive_mutex> DoCanChannel::lock() const
{
    return std::unique_lock<std::recursive_mutex>(device() != nullptr ? device()->doCanLock() : m_ownLock);
}

DoCanLogicalChannel* DoCanChannel::transmitter() const
{
    auto guard = lock();
    return m_transmitter;
}

DoCanLogicalChannel* DoCanChannel::receiver() const
{
    auto guard = lock();
    return m_receiver;
}

bool DoCanChannel::configured() const
{
    auto guard = lock();
    return m_configured != 0;
}

bool DoCanChannel::released() const
{
    auto guard = lock();
    return m_released;
}

// Returns the side's logical channel, filling an empty slot when the take mode permits. On a new
// channel setBS (UnlessConfigured) takes a receiver. After setup(1) the receiver is empty and
// m_configured is 1, so setBS gets null and returns 10, while BS (Always) takes a receiver again.
// A released channel takes nothing, so it cannot hold on to part of the pool.
DoCanLogicalChannel* DoCanChannel::sideFor(Side side, Take take)
{
    auto guard = lock();
    DoCanLogicalChannel*& current = slot(side);
    const bool mayTake = take == Take::Always || (take == Take::UnlessConfigured && m_configured == 0);
    if (current == nullptr && mayTake && !m_released && device() != nullptr) {
        current = device()->firstUnusedLogicalChannel();
        if (current != nullptr) {
            current->take(m_bus);
        }
    }
    return current;
}

DoCanLogicalChannel* DoCanChannel::ensureForSetup(Side side)
{
    auto guard = lock();
    DoCanLogicalChannel*& current = slot(side);
    if (current != nullptr || device() == nullptr) {
        return current;
    }
    DoCanLogicalChannel* taken = device()->firstUnusedLogicalChannel();
    if (taken == nullptr) {
        return nullptr;
    }
    // A side taken late inherits the addresses already set on the other side, so the application
    // need not set them again.
    if (const DoCanLogicalChannel* other = side == Side::Transmitter ? m_receiver : m_transmitter) {
        taken->copyAddressesFrom(*other);
    }
    taken->take(m_bus);
    current = taken;
    return current;
}

// The slot is emptied under the lock, so two threads cannot release the same logical channel.
// release() runs after this guard has ended, so its request does not hold up event delivery.
void DoCanChannel::releaseSide(Side side)
{
    DoCanLogicalChannel* released = nullptr;
    {
        auto guard = lock();
        released = slot(side);
        slot(side) = nullptr;
    }
    if (released != nullptr) {
        released->release();
    }
}

// Direction 1 sets up the transmitter, 2 the receiver and 3 both, where the receiver's code is the
// one returned. Direction 0 releases both sides and returns 6, leaving m_configured as it was.
int32_t DoCanChannel::setup(int32_t direction, bool option, int32_t variant)
{
    if (direction < 0 || direction > 3) {
        return codeComm;
    }
    if (released()) {
        return codeBusNull;
    }
    if (direction == 0) {
        releaseSide(Side::Transmitter);
        releaseSide(Side::Receiver);
        return codeComm;
    }
    int32_t result = codeComm;
    if (direction == 1 || direction == 3) {
        DoCanLogicalChannel* transmitter = ensureForSetup(Side::Transmitter);
        result = transmitter != nullptr ? transmitter->setup(true, option, variant) : codeNoLogicalChannel;
    }
    if (direction == 2 || direction == 3) {
        DoCanLogicalChannel* receiver = ensureForSetup(Side::Receiver);
        result = receiver != nullptr ? receiver->setup(false, option, variant) : codeNoLogicalChannel;
    }
    // The unwanted side goes last because ensureForSetup copies addresses from it. On a new
    // channel setup(2) takes a receiver, copies the transmitter's addresses and then frees the
    // transmitter, so for a moment it needs two logical channels.
    if (direction == 1) {
        releaseSide(Side::Receiver);
    } else if (direction == 2) {
        releaseSide(Side::Transmitter);
    }
    auto guard = lock();
    // Set whatever the result was, so even after a failed setup the setters no longer take logical
    // channels.
    m_configured = 1;
    return result;
}

// The operation runs after sideFor has dropped its lock; none is the code returned when the side
// is empty.
template <class Operation>
int32_t DoCanChannel::onSide(Side side, Take take, int32_t none, Operation&& operation)
{
    if (released()) {
        return codeBusNull;
    }
    DoCanLogicalChannel* logical = sideFor(side, take);
    return logical != nullptr ? operation(*logical) : none;
}

// The body names the chosen logical channel lc. Commas in a body are fine only inside parentheses,
// as in lc.setTiming(t1, t2, t3).
#define ZIRVO_DOCAN_ON_SIDE(side, take, none, body) \
  onSide(Side::side, Take::take, none, [&](DoCanLogicalChannel& lc) { return body; })

// In ISO-TP the receiving side sends block size and STmin in its flow control frames, so both
// belong to the receiver.
int32_t DoCanChannel::setBS(int32_t value)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, UnlessConfigured, codeChannelNotSet, lc.setParameter(DoCanParameter::BS, value));
}

int32_t DoCanChannel::setStMin(int32_t value)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, UnlessConfigured, codeChannelNotSet, lc.setSTMin(value));
}

int32_t DoCanChannel::setPadding(int32_t value)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, UnlessConfigured, codeChannelNotSet,
                               lc.setParameter(DoCanParameter::Padding, value));
}

int32_t DoCanChannel::setTxDL(int32_t value)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, UnlessConfigured, codeChannelNotSet,
                               lc.setParameter(DoCanParameter::TxDL, value));
}

int32_t DoCanChannel::setTimingRx(int32_t t1, int32_t t2, int32_t t3)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, UnlessConfigured, codeNoLogicalChannel, lc.setTiming(t1, t2, t3));
}

int32_t DoCanChannel::setTimingTx(int32_t t1, int32_t t2, int32_t t3)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, UnlessConfigured, codeNoLogicalChannel, lc.setTiming(t1, t2, t3));
}

// Reading can change the pool: with Always, an empty side takes a logical channel even after
// setup(). The timing getters use Never and return 11 instead.
int32_t DoCanChannel::BS(uint8_t* value)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, Always, codeNoLogicalChannel, lc.parameter(DoCanParameter::BS, value));
}

int32_t DoCanChannel::StMin(uint8_t* value)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, Always, codeNoLogicalChannel, lc.parameter(DoCanParameter::StMin, value));
}

int32_t DoCanChannel::TxDL(uint8_t* value)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, Always, codeNoLogicalChannel, lc.parameter(DoCanParameter::TxDL, value));
}

int32_t DoCanChannel::timingRx(uint16_t* t1, uint16_t* t2, uint16_t* t3)
{
    return ZIRVO_DOCAN_ON_SIDE(Receiver, Never, codeNoLogicalChannel, lc.timing(t1, t2, t3));
}

int32_t DoCanChannel::timingTx(uint16_t* t1, uint16_t* t2, uint16_t* t3)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, Never, codeNoLogicalChannel, lc.timing(t1, t2, t3));
}

// Never takes a logical channel, so after setup(2), which leaves no transmitter, the result is 10.
int32_t DoCanChannel::send(uint32_t count, const uint8_t* data)
{
    return ZIRVO_DOCAN_ON_SIDE(Transmitter, Never, codeChannelNotSet, lc.send(count, data));
}

#undef ZIRVO_DOCAN_ON_SIDE

// Falls back to the receiver, because after setup(2) that is the only side left.
int32_t DoCanChannel::Padding(uint8_t* value)
{
    if (released()) {
        return codeBusNull;
    }
    DoCanLogicalChannel* logical = sideFor(Side::Transmitter, Take::Never);
    if (logical == nullptr) {
        logical = sideFor(Side::Receiver, Take::Never);
    }
    return logical != nullptr ? logical->parameter(DoCanParameter::Padding, value) : codeNoLogicalChannel;
}

int32_t DoCanChannel::isActivated(uint8_t* active)
{
    if (released()) {
        return codeBusNull;
    }
    DoCanLogicalChannel* logical = sideFor(Side::Transmitter, Take::Never);
    if (logical == nullptr) {
        logical = sideFor(Side::Receiver, Take::Never);
    }
    return logical != nullptr ? logical->state(active) : codeChannelNotSet;
}

// Applies the address to both sides, taking missing ones before setup(). The transmitter comes
// second, so its code is returned whenever that side exists, and 11 means that neither does.
int32_t DoCanChannel::setSource(const DoCanAddress& address, bool extension, uint8_t extensionByte)
{
    if (released()) {
        return codeBusNull;
    }
    int32_t result = codeNoLogicalChannel;
    if (DoCanLogicalChannel* receiver = sideFor(Side::Receiver, Take::UnlessConfigured)) {
        result = receiver->setSource(address, extension, extensionByte);
    }
    if (DoCanLogicalChannel* transmitter = sideFor(Side::Transmitter, Take::UnlessConfigured)) {
        result = transmitter->setSource(address, extension, extensionByte);
    }
    return result;
}

int32_t DoCanChannel::setDestination(const DoCanAddress& address, bool extension, uint8_t extensionByte)
{
    if (released()) {
        return codeBusNull;
    }
    int32_t result = codeNoLogicalChannel;
    if (DoCanLogicalChannel* receiver = sideFor(Side::Receiver, Take::UnlessConfigured)) {
        result = receiver->setDestination(address, extension, extensionByte);
    }
    if (DoCanLogicalChannel* transmitter = sideFor(Side::Transmitter, Take::UnlessConfigured)) {
        result = transmitter->setDestination(address, extension, extensionByte);
    }
    return result;
}

// Both sides are read into the same outputs, so the transmitter's values win when both exist.
int32_t DoCanChannel::source(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte)
{
    if (released()) {
        return codeBusNull;
    }
    int32_t result = codeNoLogicalChannel;
    if (DoCanLogicalChannel* receiver = sideFor(Side::Receiver, Take::Never)) {
        result = receiver->source(address, extension, extensionByte);
    }
    if (DoCanLogicalChannel* transmitter = sideFor(Side::Transmitter, Take::Never)) {
        result = transmitter->source(address, extension, extensionByte);
    }
    return result;
}

int32_t DoCanChannel::destination(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte)
{
    if (released()) {
        return codeBusNull;
    }
    int32_t result = codeNoLogicalChannel;
    if (DoCanLogicalChannel* receiver = sideFor(Side::Receiver, Take::Never)) {
        result = receiver->destination(address, extension, extensionByte);
    }
    if (DoCanLogicalChannel* transmitter = sideFor(Side::Transmitter, Take::Never)) {
        result = transmitter->destination(address, extension, extensionByte);
    }
    return result;
}

// The flag is set before the sides are released, so a concurrent sideFor cannot fill a slot again
// once it has been emptied.
void DoCanChannel::retire()
{
    {
        auto guard = lock();
        m_released = true;
    }
    releaseSide(Side::Transmitter);
    releaseSide(Side::Receiver);
}

// Clears the in-use flags directly instead of calling release(), because the device is being torn
// down. The lock is held throughout, as no request is exchanged.
void DoCanChannel::detach()
{
    auto guard = lock();
    m_released = true;
    for (DoCanLogicalChannel** side : {&m_transmitter, &m_receiver}) {
        if (*side != nullptr) {
            (*side)->setInUse(false);
            *side = nullptr;
        }
    }
}

} // namespace zirvo

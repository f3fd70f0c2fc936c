/**
 * @file zirvo.hpp
 * @brief zirvo C++ interface: a header-only layer over zirvo.h and zirvo_ext.h
 * (C++17 and later).
 *
 * @code
 *   zirvo::Device device = zirvo::Device::bySerial("ZV-4100", "000123");
 *   zirvo::CanBus bus = device.canBus(0);
 *   bus.activate();
 *   zirvo::CanQueue queue = bus.openQueue();
 *   bus.send(zirvo::Frame(0x123, {1, 2, 3}));
 *   for (const ZIRVOX_CanRecord& r : queue.read(64, std::chrono::seconds(1))) ...
 * @endcode
 *
 * Failures throw zirvo::Error, which carries the code, its name and the
 * library's last-error text. Owning types (Frame, CanQueue, DoCanQueue,
 * DoCanChannel, Subscription) share one owning handle (detail::Owned): they
 * release what they hold in their destructors, and a moved-from object owns
 * nothing. Devices and buses are handles the library keeps for the whole
 * process, so their types are plain values. Callbacks are std::function,
 * each registration removed exactly by its token; an exception a callback
 * throws is caught before it could reach the library (and dropped).
 *
 * The conventions every application shares come from the library:
 * pipeDirectory(), Device::list() (the whole list), Device::find() (a device
 * by list index, serial or PRODUCT/SERIAL), followBus() (a queue on a bus
 * that follows its device across service restarts and re-plugs),
 * CanBus::sendWaiting() (a full transmit queue waited out) and
 * DoCanBus::open() (a channel on logical channels no other program holds).
 */
#ifndef ZIRVO_HPP
#define ZIRVO_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && defined(__has_include)
#  if __has_include(<span>)
#    include <span>
#    define ZIRVO_HPP_STD_SPAN 1
#  endif
#endif

#include "zirvo.h"
#include "zirvo_ext.h"

namespace zirvo {

// ------------------------------------------------------------------ Span

#if defined(ZIRVO_HPP_STD_SPAN)
template <class T>
using Span = std::span<T>;
#else
/// A pointer and a count: what std::span gives from C++20 on.
template <class T>
class Span {
public:
    constexpr Span() noexcept = default;
    constexpr Span(T* data, std::size_t size) noexcept
        : m_data(data),
          m_size(size) { }
    template <std::size_t N>
    constexpr Span(T (&array)[N]) noexcept
        : m_data(array),
          m_size(N) { }
    template <class U, std::size_t N>
    constexpr Span(std::array<U, N>& array) noexcept
        : m_data(array.data()),
          m_size(N) { }
    template <class U, std::size_t N>
    constexpr Span(const std::array<U, N>& array) noexcept
        : m_data(array.data()),
          m_size(N) { }
    template <class U>
    Span(std::vector<U>& vector) noexcept
        : m_data(vector.data()),
          m_size(vector.size()) { }
    template <class U>
    Span(const std::vector<U>& vector) noexcept
        : m_data(vector.data()),
          m_size(vector.size()) { }
    constexpr T* data() const noexcept { return m_data; }
    constexpr std::size_t size() const noexcept { return m_size; }
    constexpr bool empty() const noexcept { return m_size == 0; }
    constexpr T* begin() const noexcept { return m_data; }
    constexpr T* end() const noexcept { return m_data + m_size; }
    constexpr T& operator[](std::size_t i) const noexcept { return m_data[i]; }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
};
#endif

/// A byte string: frame data, DoCAN messages.
using Bytes = std::vector<uint8_t>;

// ----------------------------------------------------------------- Error

/// A failed call of the library: its result code, the code's name and the last-error text.
class Error : public std::runtime_error {
public:
    Error(int32_t code, std::string_view operation)
        : std::runtime_error(describe(code, operation)),
          m_code(code),
          m_lastError(lastErrorText())
    {
    }
    // With the library's own sentence for a person (what() is that sentence).
    Error(int32_t code, std::string_view /*operation*/, const std::string& reason)
        : std::runtime_error(reason),
          m_code(code),
          m_lastError(lastErrorText())
    {
    }
    int32_t code() const noexcept { return m_code; }
    /// The code's constant name ("ZIRVO_ERR_PARAM", ...; "unknown" otherwise).
    const char* name() const noexcept { return ZIRVOX_errorName(m_code); }
    /// The library's last-error text when the error was raised.
    const std::string& lastError() const noexcept { return m_lastError; }

private:
    static std::string lastErrorText()
    {
        const char* text = ZIRVO_getLastErrorString();
        return text != nullptr ? text : "";
    }
    static std::string describe(int32_t code, std::string_view operation)
    {
        std::string text(operation);
        text += ": ";
        text += ZIRVOX_errorName(code);
        text += " (" + std::to_string(code) + "): ";
        text += ZIRVOX_errorText(code);
        const std::string last = lastErrorText();
        if (!last.empty()) {
            text += " [" + last + "]";
        }
        return text;
    }

    int32_t m_code;
    std::string m_lastError;
};

namespace detail {

inline void check(int32_t code, std::string_view operation)
{
    if (code != ZIRVO_OK) {
        throw Error(code, operation);
    }
}

inline int32_t toMs(std::chrono::milliseconds timeout)
{
    if (timeout.count() < 0) {
        return -1;
    }
    return timeout.count() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout.count());
}

} // namespace detail

/// A read's time limit that never ends (woken by a record or the queue's close).
inline constexpr std::chrono::milliseconds forever{-1};

// ----------------------------------------------------------------- Frame

/// The flags of a frame: extended identifier, CAN FD, bit-rate switch, error-state indicator.
struct FrameOptions {
    bool extended = false;
    bool fd = false;
    bool brs = false;
    bool esi = false;
};

namespace detail {

/// The one owning handle of the owning types: holds a library handle,
/// releases it with Release{}(handle) on destruction and on reset, and hands
/// it over on a move (the moved-from object owns nothing).
template <class Release, class Handle = void*>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(Handle handle) noexcept
        : m_handle(handle) { }
    Owned(Owned&& other) noexcept
        : m_handle(std::exchange(other.m_handle, Handle{})) { }
    Owned& operator=(Owned&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.m_handle, Handle{}));
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    void reset(Handle handle = Handle{}) noexcept
    {
        const Handle old = std::exchange(m_handle, handle);
        if (old != Handle{}) {
            Release{}(old);
        }
    }
    Handle get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != Handle{}; }

private:
    Handle m_handle{};
};

struct FrameRelease {
    void operator()(void* frame) const noexcept { ZIRVO_CAN_Frame_delete(frame); }
};

} // namespace detail

/// A CAN or CAN FD frame to send (owns its library frame).
class Frame {
public:
    Frame()
        : m_frame(ZIRVO_CAN_Frame_new())
    {
        if (!m_frame) {
            throw Error(ZIRVO_getLastError(), "ZIRVO_CAN_Frame_new");
        }
    }
    Frame(uint32_t id, Span<const uint8_t> data, FrameOptions options = {})
        : Frame()
    {
        set(id, data, options);
    }
    Frame(uint32_t id, std::initializer_list<uint8_t> data, FrameOptions options = {})
        : Frame(id, Span<const uint8_t>(data.begin(), data.size()), options)
    {
    }
    Frame(const Frame& other)
        : m_frame(other.m_frame ? ZIRVO_CAN_Frame_newCopy(other.m_frame.get()) : nullptr) { }
    Frame(Frame&& other) noexcept = default;
    Frame& operator=(Frame other) noexcept
    {
        m_frame = std::move(other.m_frame);
        return *this;
    }
    ~Frame() = default;

    // Identifier, data and CAN FD flags at once.
    void set(uint32_t id, Span<const uint8_t> data, FrameOptions options = {})
    {
        setId(id, options.extended);
        setData(data);
        ZIRVO_CAN_Frame_setFDF(m_frame.get(), options.fd, options.esi, options.brs);
    }
    void setId(uint32_t id, bool extended)
    {
        const ZIRVO_CAN_Id value{extended ? 1u : 0u, id};
        detail::check(ZIRVO_CAN_Frame_setId(m_frame.get(), &value), "ZIRVO_CAN_Frame_setId");
    }
    void setData(Span<const uint8_t> data)
    {
        detail::check(ZIRVO_CAN_Frame_setData(m_frame.get(), data.data(), static_cast<int64_t>(data.size())),
                      "ZIRVO_CAN_Frame_setData");
    }
    uint32_t id() const
    {
        ZIRVO_CAN_Id value{};
        ZIRVO_CAN_Frame_id(m_frame.get(), &value);
        return value.id;
    }
    bool extended() const
    {
        ZIRVO_CAN_Id value{};
        ZIRVO_CAN_Frame_id(m_frame.get(), &value);
        return value.isExtendedId != 0;
    }
    Bytes data() const
    {
        Bytes bytes(static_cast<std::size_t>(ZIRVO_CAN_Frame_dataSize(m_frame.get())));
        if (!bytes.empty()) {
            ZIRVO_CAN_Frame_data(m_frame.get(), bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        return bytes;
    }
    bool fd() const { return ZIRVO_CAN_Frame_fdf(m_frame.get()) != 0; }
    bool brs() const { return ZIRVO_CAN_Frame_brs(m_frame.get()) != 0; }
    bool esi() const { return ZIRVO_CAN_Frame_esi(m_frame.get()) != 0; }
    /// The library's frame handle, or null for a moved-from frame.
    void* handle() const noexcept { return m_frame.get(); }

private:
    detail::Owned<detail::FrameRelease> m_frame;
};

// ---------------------------------------------------------------- Queues

namespace detail {
struct QueueRelease {
    void operator()(void* queue) const noexcept { ZIRVOX_Queue_close(queue); }
};
} // namespace detail

/// What both kinds of queue share: the owned handle (closed on destruction,
/// moved out of on a move), the descriptor, the statistics and close.
class QueueHandle {
public:
    /// Readable exactly while records wait; owned by the queue.
    int fd() const noexcept { return ZIRVOX_Queue_fd(m_queue.get()); }
    ZIRVOX_QueueStats stats() const
    {
        ZIRVOX_QueueStats value{};
        if (ZIRVOX_Queue_stats(m_queue.get(), &value) != 0) {
            throw Error(ZIRVO_ERR_PARAM, "ZIRVOX_Queue_stats");
        }
        return value;
    }
    /// Wakes blocked readers (their reads return -1); safe from any thread.
    void close() noexcept { m_queue.reset(); }
    bool isOpen() const noexcept { return static_cast<bool>(m_queue); }
    void* handle() const noexcept { return m_queue.get(); }

protected:
    QueueHandle() noexcept = default;
    explicit QueueHandle(void* handle) noexcept
        : m_queue(handle) { }

    detail::Owned<detail::QueueRelease> m_queue;
};

/// A CAN receive queue (closes itself on destruction).
class CanQueue : public QueueHandle {
public:
    CanQueue() noexcept = default;
    explicit CanQueue(void* handle) noexcept
        : QueueHandle(handle) { }

    /// Up to out.size() records: >0 read, 0 time-out, -1 closed.
    int32_t read(Span<ZIRVOX_CanRecord> out, std::chrono::milliseconds timeout = forever) const
    {
        if (out.empty()) {
            return 0;
        }
        return ZIRVOX_CAN_Queue_read(m_queue.get(), out.data(), static_cast<int32_t>(out.size()),
                                     detail::toMs(timeout));
    }
    /// Up to max records; empty on time-out and once the queue is closed.
    std::vector<ZIRVOX_CanRecord> read(std::size_t max, std::chrono::milliseconds timeout = forever) const
    {
        std::vector<ZIRVOX_CanRecord> records(max);
        const int32_t n = read(Span<ZIRVOX_CanRecord>(records.data(), records.size()), timeout);
        records.resize(n > 0 ? static_cast<std::size_t>(n) : 0u);
        return records;
    }
};

/// One outcome of a DoCAN channel, with a received message's bytes.
struct DoCanOutcome {
    ZIRVOX_DoCanRecord record{};
    Bytes data; // a received message (cut to the read's maximum)

    bool received() const { return record.kind == ZIRVOX_DOCAN_RECEIVED; }
    bool sent() const { return record.kind == ZIRVOX_DOCAN_SENT; }
    bool failed() const { return record.kind == ZIRVOX_DOCAN_FAILED; }
};

/// A DoCAN queue (closes itself on destruction).
class DoCanQueue : public QueueHandle {
public:
    DoCanQueue() noexcept = default;
    explicit DoCanQueue(void* handle) noexcept
        : QueueHandle(handle) { }

    /// 1 a record (a received message's bytes copied into buffer, cut to its
    /// size), 0 time-out, -1 closed.
    int32_t read(ZIRVOX_DoCanRecord& record, Span<uint8_t> buffer, std::chrono::milliseconds timeout = forever) const
    {
        return ZIRVOX_DOCAN_Queue_read(m_queue.get(), &record, buffer.data(), static_cast<int32_t>(buffer.size()),
                                       detail::toMs(timeout));
    }
    /// The next outcome; nothing on time-out and once the queue is closed.
    std::optional<DoCanOutcome> next(std::chrono::milliseconds timeout = forever,
                                     std::size_t maxMessage = 1u << 20) const
    {
        DoCanOutcome outcome;
        outcome.data.resize(maxMessage);
        if (read(outcome.record, Span<uint8_t>(outcome.data.data(), outcome.data.size()), timeout) != 1) {
            return std::nullopt;
        }
        outcome.data.resize(outcome.record.kind == ZIRVOX_DOCAN_RECEIVED
                                ? std::min<std::size_t>(outcome.record.size, maxMessage)
                                : 0u);
        return outcome;
    }
};

// ------------------------------------------------------------- Callbacks

/// What a CAN callback gets: a view of the library's event, valid only during
/// the call.
class CanEvent {
public:
    explicit CanEvent(void* event) noexcept
        : m_event(event) { ZIRVO_Event_getInfo(event, &m_info); }
    /// ZIRVO_CAN_EVENT_*.
    int32_t type() const noexcept { return ZIRVO_CAN_typeEvent(&m_info); }
    uint64_t timestamp() const noexcept { return m_info.timestamp; }
    int32_t busIndex() const noexcept { return ZIRVO_CAN_getEventBusIndex(m_event); }
    bool hasFrame() const noexcept
    {
        return type() == ZIRVO_CAN_EVENT_RX || type() == ZIRVO_CAN_EVENT_TX_CONFIRMATION;
    }
    ZIRVO_CAN_Id id() const noexcept
    {
        ZIRVO_CAN_Id value{};
        ZIRVO_CAN_Frame_id(ZIRVO_CAN_Event_frame(m_event), &value);
        return value;
    }
    bool fd() const noexcept { return ZIRVO_CAN_Frame_fdf(ZIRVO_CAN_Event_frame(m_event)) == 1; }
    bool brs() const noexcept { return ZIRVO_CAN_Frame_brs(ZIRVO_CAN_Event_frame(m_event)) == 1; }
    bool esi() const noexcept { return ZIRVO_CAN_Frame_esi(ZIRVO_CAN_Event_frame(m_event)) == 1; }
    Bytes data() const
    {
        void* frame = ZIRVO_CAN_Event_frame(m_event);
        Bytes bytes(static_cast<std::size_t>(ZIRVO_CAN_Frame_dataSize(frame)));
        if (!bytes.empty()) {
            ZIRVO_CAN_Frame_data(frame, bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        return bytes;
    }
    const ZIRVO_CAN_BusState& busState() const noexcept { return *ZIRVO_CAN_getEventBusInfo(m_event); }
    void* handle() const noexcept { return m_event; }

private:
    void* m_event;
    ZIRVO_EventInfo m_info{};
};

namespace detail {

// One registration of a C++ callback, the library's callback context. The
// token removes exactly this registration (ZIRVOX_removeCallback), which also
// waits for a delivery in progress; only then is the handler freed.
struct RegistrationBase {
    uint64_t token = 0;
    void (*destroy)(RegistrationBase*) = nullptr;
};

struct RegistrationRelease {
    void operator()(RegistrationBase* registration) const noexcept
    {
        ZIRVOX_removeCallback(registration->token);
        registration->destroy(registration);
    }
};

template <class Event>
struct Registration : RegistrationBase {
    std::function<void(const Event&)> handler;

    static void trampoline(void* event, void* context)
    {
        try {
            static_cast<Registration*>(context)->handler(Event(event));
        } catch (...) {
            // Never into the library.
        }
    }
};

} // namespace detail

/// One callback registration; ends it on destruction (or reset). Once reset
/// returned (on another thread than the delivering one) the callback runs no
/// more.
class Subscription {
public:
    Subscription() noexcept = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;

    void reset() noexcept { m_registration.reset(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_registration); }

    /// Registers `handler` through `add` (ZIRVOX_CAN_addCallback and the like).
    template <class Event, class Add>
    static Subscription make(std::function<void(const Event&)> handler, Add&& add, const char* operation)
    {
        auto* registration = new detail::Registration<Event>();
        registration->handler = std::move(handler);
        registration->destroy = [](detail::RegistrationBase* base) {
            delete static_cast<detail::Registration<Event>*>(base);
        };
        registration->token = add(&detail::Registration<Event>::trampoline, registration);
        if (registration->token == 0) {
            const int32_t code = ZIRVO_getLastError();
            delete registration;
            throw Error(code != ZIRVO_OK ? code : ZIRVO_ERR_PARAM, operation);
        }
        Subscription subscription;
        subscription.m_registration.reset(registration);
        return subscription;
    }

private:
    detail::Owned<detail::RegistrationRelease, detail::RegistrationBase*> m_registration;
};

// Any library event, valid only during the call, for the C accessors.
class EventView {
public:
    explicit EventView(void* event) noexcept
        : m_event(event) { }
    void* handle() const noexcept { return m_event; }

private:
    void* m_event;
};

// What a device callback gets: an arrival or removal, valid during the call.
class DeviceEvent {
public:
    explicit DeviceEvent(void* event) noexcept
        : m_event(event) { ZIRVO_Event_getInfo(event, &m_info); }
    // ZIRVO_CO_ARRIVAL, ZIRVO_CO_REMOVAL, ...
    int32_t subtype() const noexcept { return static_cast<int32_t>(m_info.subtype); }
    bool isDeviceEvent() const noexcept { return m_info.kind == 1; }
    // Product and serial number of the device concerned.
    std::pair<std::string, std::string> names() const
    {
        char product[64] = {};
        char serial[64] = {};
        ZIRVO_Event_GetData(m_event, product, serial);
        return {product, serial};
    }
    void* handle() const noexcept { return m_event; }

private:
    void* m_event;
    ZIRVO_EventInfo m_info{};
};

// Calls `handler` with each device arrival and removal until the
// subscription ends.
[[nodiscard]] inline Subscription subscribeDevices(std::function<void(const DeviceEvent&)> handler)
{
    return Subscription::make<DeviceEvent>(
        std::move(handler),
        [](ZIRVO_EventCallback callback, void* context) { return ZIRVOX_addDeviceCallback(callback, context); },
        "ZIRVOX_addDeviceCallback");
}

// ------------------------------------------------------------ Conventions

namespace detail {

// Reads a text the library writes into a caller's buffer (size in, size out).
template <class Call>
std::string libraryText(Call&& call)
{
    std::string text(256, '\0');
    uint32_t size = static_cast<uint32_t>(text.size());
    int32_t code = call(text.data(), &size);
    if (code == ZIRVO_ERR_BUFFER_TOO_SMALL) {
        text.assign(size, '\0');
        code = call(text.data(), &size);
    }
    if (code != ZIRVO_OK) {
        return std::string();
    }
    text.resize(size > 0 ? size - 1 : 0);
    return text;
}

} // namespace detail

// The directory in which the library looks for the service's pipes.
inline std::string pipeDirectory()
{
    return detail::libraryText([](char* buffer, uint32_t* size) { return ZIRVOX_getPipeDirectory(buffer, size); });
}

// Why no service answers, in a sentence (another user's service, or none).
inline std::string noServiceReason()
{
    return detail::libraryText([](char* buffer, uint32_t* size) { return ZIRVOX_describeNoService(buffer, size); });
}

// "PRODUCT/SERIAL" of a device record.
inline std::string deviceName(const ZIRVO_DeviceInfo& info)
{
    return std::string(info.productNumber, std::find(info.productNumber, info.productNumber + sizeof info.productNumber, '\0')) +
        "/" + std::string(info.serialNumber, std::find(info.serialNumber, info.serialNumber + sizeof info.serialNumber, '\0'));
}

// ------------------------------------------------------------------ Buses

class FollowedQueue;

/// A CAN bus of a device (the library keeps it; this is a handle).
class CanBus {
public:
    explicit CanBus(void* handle)
        : m_handle(handle)
    {
        if (handle == nullptr) {
            throw Error(ZIRVO_ERR_BUS_NULL, "CanBus");
        }
    }

    void activate() { detail::check(ZIRVO_CAN_Bus_activate(m_handle), "ZIRVO_CAN_Bus_activate"); }
    /// Keeps the callbacks; use deactivateAndClear to drop them as well.
    void deactivate() { detail::check(ZIRVO_CAN_Bus_deactivate(m_handle, 0), "ZIRVO_CAN_Bus_deactivate"); }
    // Drops every callback of the bus too (their subscriptions are spent).
    void deactivateAndClear() { detail::check(ZIRVO_CAN_Bus_deactivate(m_handle, 1), "ZIRVO_CAN_Bus_deactivate"); }
    bool isActivated() const { return ZIRVO_CAN_Bus_isActivated(m_handle) == 1; }
    void setSpeed(uint32_t bitsPerSecond) { detail::check(ZIRVO_CAN_Bus_setSpeed(m_handle, bitsPerSecond), "ZIRVO_CAN_Bus_setSpeed"); }
    void setDataSpeed(uint32_t bitsPerSecond)
    {
        detail::check(ZIRVO_CAN_Bus_setDataSpeed(m_handle, bitsPerSecond), "ZIRVO_CAN_Bus_setDataSpeed");
    }
    /// ZIRVO_CAN_MODE_*.
    void setMode(int32_t mode) { detail::check(ZIRVO_CAN_Bus_setMode(m_handle, mode), "ZIRVO_CAN_Bus_setMode"); }
    void send(const Frame& frame) { detail::check(ZIRVO_CAN_sendFrame(m_handle, frame.handle()), "ZIRVO_CAN_sendFrame"); }
    // Waits up to `timeout` for room in a full transmit queue; the code as
    // ZIRVOX_CAN_sendWaiting returns it (ZIRVO_ERR_TIMEOUT: the queue stayed full).
    int32_t sendWaiting(const Frame& frame, std::chrono::milliseconds timeout = forever)
    {
        return ZIRVOX_CAN_sendWaiting(m_handle, frame.handle(), detail::toMs(timeout));
    }
    int32_t index() const { return ZIRVO_CAN_getBusIndex(m_handle); }

    /// Calls `handler` with each event of the bus on the library's events
    /// thread until the subscription ends.
    [[nodiscard]] Subscription subscribe(std::function<void(const CanEvent&)> handler)
    {
        void* const bus = m_handle;
        return Subscription::make<CanEvent>(
            std::move(handler),
            [bus](ZIRVO_EventCallback callback, void* context) { return ZIRVOX_CAN_addCallback(bus, callback, context); },
            "ZIRVOX_CAN_addCallback");
    }

    /// capacity 0: 65536 records; flags ZIRVOX_QUEUE_*.
    CanQueue openQueue(uint32_t capacity = 0, uint32_t flags = 0)
    {
        void* queue = ZIRVOX_CAN_Queue_open(m_handle, capacity, flags);
        if (queue == nullptr) {
            throw Error(ZIRVO_getLastError(), "ZIRVOX_CAN_Queue_open");
        }
        return CanQueue(queue);
    }

    void* handle() const noexcept { return m_handle; }

private:
    void* m_handle;
};

/// A CAN queue on a bus that follows its device (ZIRVOX_CAN_Follow_open):
/// after a service restart or a re-plug the library finds the bus again,
/// moves the queue to it, activates it again when it had activated it, and
/// queues a ZIRVOX_KIND_RECOVERED record; a ZIRVOX_KIND_DEVICE_LOST record
/// says when it went away.
class FollowedQueue : public CanQueue {
public:
    FollowedQueue() noexcept = default;
    explicit FollowedQueue(void* handle) noexcept
        : CanQueue(handle) { }
    /// The bus it is on now (it changes after a re-plug).
    CanBus bus() const { return CanBus(ZIRVOX_CAN_Follow_bus(handle())); }
    /// Whether the library activated the bus (and deactivates it at close).
    bool activatedHere() const { return ZIRVOX_CAN_Follow_activatedHere(handle()) == 1; }
};

/// Follows bus `busIndex` of the device PRODUCT/SERIAL; `activate` activates
/// an inactive bus (and again after each recovery, and deactivates it at close).
inline FollowedQueue followBus(const std::string& product, const std::string& serial, int32_t busIndex,
                               bool activate, uint32_t capacity = 0, uint32_t flags = 0)
{
    void* queue = ZIRVOX_CAN_Follow_open(product.c_str(), serial.c_str(), busIndex,
                                         activate ? ZIRVOX_FOLLOW_ACTIVATE : 0u, capacity, flags);
    if (queue == nullptr) {
        throw Error(ZIRVO_getLastError(), "ZIRVOX_CAN_Follow_open");
    }
    return FollowedQueue(queue);
}

namespace detail {
inline std::string fieldText(const char* text, std::size_t width)
{
    return std::string(text, std::find(text, text + width, '\0'));
}
} // namespace detail

/// The same for the device of a list record.
inline FollowedQueue followBus(const ZIRVO_DeviceInfo& device, int32_t busIndex, bool activate, uint32_t capacity = 0,
                               uint32_t flags = 0)
{
    return followBus(detail::fieldText(device.productNumber, sizeof device.productNumber),
                     detail::fieldText(device.serialNumber, sizeof device.serialNumber), busIndex, activate, capacity,
                     flags);
}

struct DoCanAddressing {
    uint32_t id = 0;
    bool extendedId = false;
    bool extension = false; ///< an extension byte leads each frame's data
    uint8_t extensionByte = 0;
};

namespace detail {
struct ChannelRelease {
    void operator()(void* channel) const noexcept
    {
        // A channel of DoCanBus::open gives back its claims too.
        if (ZIRVOX_DOCAN_closeChannel(channel) != 0) {
            ZIRVO_DOCAN_releaseChannel(channel);
        }
    }
};
} // namespace detail

/// A DoCAN channel taken from its bus; released on destruction.
class DoCanChannel {
public:
    explicit DoCanChannel(void* handle)
        : m_channel(handle)
    {
        if (handle == nullptr) {
            throw Error(ZIRVO_ERR_NO_LOGICAL_CHANNEL, "ZIRVO_DOCAN_getChannel");
        }
    }
    DoCanChannel(DoCanChannel&&) noexcept = default;
    DoCanChannel& operator=(DoCanChannel&&) noexcept = default;

    void setSource(const DoCanAddressing& a)
    {
        const DoCanAddress address{a.extendedId ? 1u : 0u, a.id};
        detail::check(ZIRVO_DOCAN_setSource(handle(), &address, a.extension ? 1 : 0, a.extensionByte),
                      "ZIRVO_DOCAN_setSource");
    }
    void setDestination(const DoCanAddressing& a)
    {
        const DoCanAddress address{a.extendedId ? 1u : 0u, a.id};
        detail::check(ZIRVO_DOCAN_setDestination(handle(), &address, a.extension ? 1 : 0, a.extensionByte),
                      "ZIRVO_DOCAN_setDestination");
    }
    /// direction: 1 transmit, 2 receive, 3 both.
    void setup(int32_t direction = 3)
    {
        detail::check(ZIRVO_DOCAN_Channel_setup(handle(), direction, 0, 0), "ZIRVO_DOCAN_Channel_setup");
    }
    void setTimingTx(std::chrono::milliseconds nAs, std::chrono::milliseconds nBs, std::chrono::milliseconds nCs)
    {
        detail::check(ZIRVO_DOCAN_Channel_setTimingTx(handle(), detail::toMs(nAs), detail::toMs(nBs), detail::toMs(nCs)),
                      "ZIRVO_DOCAN_Channel_setTimingTx");
    }
    void send(Span<const uint8_t> message)
    {
        detail::check(ZIRVO_DOCAN_Channel_send(handle(), static_cast<uint32_t>(message.size()), message.data()),
                      "ZIRVO_DOCAN_Channel_send");
    }
    /// The logical channel of a channel from DoCanBus::open (-1 otherwise).
    int32_t logicalChannel() const noexcept { return ZIRVOX_DOCAN_logicalChannel(handle()); }
    /// capacity 0: 1024 records.
    DoCanQueue openQueue(uint32_t capacity = 0, uint32_t flags = 0)
    {
        void* queue = ZIRVOX_DOCAN_Queue_open(handle(), capacity, flags);
        if (queue == nullptr) {
            throw Error(ZIRVO_getLastError(), "ZIRVOX_DOCAN_Queue_open");
        }
        return DoCanQueue(queue);
    }
    void release() noexcept { m_channel.reset(); }
    void* handle() const noexcept { return m_channel.get(); }

private:
    detail::Owned<detail::ChannelRelease> m_channel;
};

/// The DoCAN transport on a CAN bus (a handle, like CanBus).
class DoCanBus {
public:
    explicit DoCanBus(void* handle)
        : m_handle(handle)
    {
        if (handle == nullptr) {
            throw Error(ZIRVO_ERR_BUS_NULL, "DoCanBus");
        }
    }
    void activate() { detail::check(ZIRVO_DOCAN_Bus_activate(m_handle), "ZIRVO_DOCAN_Bus_activate"); }
    void deactivate() { detail::check(ZIRVO_DOCAN_Bus_deactivate(m_handle, 0), "ZIRVO_DOCAN_Bus_deactivate"); }
    bool isActivated() const { return ZIRVO_DOCAN_Bus_isActivated(m_handle) == 1; }
    DoCanChannel channel() { return DoCanChannel(ZIRVO_DOCAN_getChannel(m_handle)); }
    // A channel on logical channels that no other program holds, set up with
    // `settings` (ZIRVOX_DOCAN_openChannel); the error's what() names the step
    // that failed.
    DoCanChannel open(const ZIRVOX_DoCanSettings& settings)
    {
        char message[256] = {};
        void* channel = ZIRVOX_DOCAN_openChannel(m_handle, &settings, message, sizeof message);
        if (channel == nullptr) {
            throw Error(ZIRVO_getLastError(), "ZIRVOX_DOCAN_openChannel", message);
        }
        return DoCanChannel(channel);
    }
    // Calls `handler` with each event of the DoCAN bus until the
    // subscription ends (the events are read with the ZIRVO_DOCAN_ accessors).
    [[nodiscard]] Subscription subscribe(std::function<void(const EventView&)> handler)
    {
        void* const bus = m_handle;
        return Subscription::make<EventView>(
            std::move(handler),
            [bus](ZIRVO_EventCallback callback, void* context) { return ZIRVOX_DOCAN_addCallback(bus, callback, context); },
            "ZIRVOX_DOCAN_addCallback");
    }
    void* handle() const noexcept { return m_handle; }

private:
    void* m_handle;
};

// ----------------------------------------------------------------- Device

/// A device the library found by name, with its record and list position.
struct FoundDevice;

/// A device of the service's list (the library keeps it for the whole
/// process; this is a handle).
class Device {
public:
    explicit Device(void* handle)
        : m_handle(handle)
    {
        if (handle == nullptr) {
            throw Error(ZIRVO_ERR_PARAM, "Device");
        }
    }
    static Device bySerial(std::string_view productNumber, std::string_view serialNumber)
    {
        const std::string product(productNumber);
        const std::string serial(serialNumber);
        void* handle = ZIRVO_getDeviceBySN(product.c_str(), serial.c_str());
        if (handle == nullptr) {
            const int32_t code = ZIRVO_getLastError();
            throw Error(code != ZIRVO_OK ? code : ZIRVO_ERR_NO_MORE_DEVICE, "ZIRVO_getDeviceBySN");
        }
        return Device(handle);
    }
    /// Every device the service lists now, read whole (asked again while the
    /// list grows).
    static std::vector<ZIRVO_DeviceInfo> list()
    {
        ZIRVO_DeviceInfo* array = nullptr;
        uint32_t count = 0;
        const int32_t code = ZIRVOX_getDevices(&array, &count);
        if (code != ZIRVO_OK) {
            throw Error(code, "ZIRVOX_getDevices");
        }
        std::vector<ZIRVO_DeviceInfo> devices(array, array + count);
        ZIRVOX_freeDevices(array);
        return devices;
    }
    // A device by list index ("0"), serial ("000123") or PRODUCT/SERIAL. The
    // error's what() is the library's sentence ("unknown device ..."); its
    // code is ZIRVO_ERR_PARAM for a malformed or ambiguous name.
    static FoundDevice find(const std::string& name);

    ZIRVO_DeviceInfo info() const
    {
        ZIRVO_DeviceInfo value{};
        detail::check(ZIRVO_getDeviceInfo(m_handle, &value), "ZIRVO_getDeviceInfo");
        return value;
    }
    int32_t canBusCount() const { return ZIRVO_CAN_getBusCount(m_handle); }
    CanBus canBus(int32_t index) const { return CanBus(ZIRVO_CAN_getBusByHardwareId(m_handle, index)); }
    DoCanBus doCanBus(int32_t index) const { return DoCanBus(ZIRVO_DOCAN_getBusByHardwareId(m_handle, index)); }
    void* handle() const noexcept { return m_handle; }

private:
    void* m_handle;
};

struct FoundDevice {
    Device device;
    ZIRVO_DeviceInfo info;
    uint32_t index; // position in the device list
};

inline FoundDevice Device::find(const std::string& name)
{
    ZIRVO_DeviceInfo info{};
    uint32_t index = 0;
    char message[512] = {};
    void* handle = ZIRVOX_findDevice(name.c_str(), &info, &index, message, sizeof message);
    if (handle == nullptr) {
        throw Error(ZIRVO_getLastError(), "ZIRVOX_findDevice", message);
    }
    return FoundDevice{Device(handle), info, index};
}

} // namespace zirvo

#endif // ZIRVO_HPP

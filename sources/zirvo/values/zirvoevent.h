#pragma once

#include <cstdint>
#include <type_traits>

namespace zirvo {

// Event kinds.
namespace EventKind {
constexpr int32_t DeviceConnection = 1;
constexpr int32_t Can = 3;
constexpr int32_t DoCan = 4;
} // namespace EventKind

// Base of every event handed to application callbacks. An event lives only
// while its callbacks run; it is made and used on one reader thread.
class ZirvoEvent {
public:
    ZirvoEvent() = default;
    explicit ZirvoEvent(int32_t kind)
        : m_kind(kind) { }
    virtual ~ZirvoEvent();

    void setKind(int32_t kind) { m_kind = kind; }
    void setSubtype(int32_t subtype) { m_subtype = subtype; }
    // 32-bit time, stored zero-extended.
    void setTime(uint32_t timestamp, int32_t value)
    {
        m_timestamp = timestamp;
        m_value = value;
    }
    void setTime(uint64_t timestamp, int32_t value)
    {
        m_timestamp = timestamp;
        m_value = value;
    }
    // Any other integer picks the form of its width (a plain literal would
    // otherwise fit both forms equally well).
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    void setTime(T timestamp, int32_t value)
    {
        if constexpr (sizeof(T) <= sizeof(uint32_t)) {
            setTime(static_cast<uint32_t>(timestamp), value);
        } else {
            setTime(static_cast<uint64_t>(timestamp), value);
        }
    }

    int32_t kind() const { return m_kind; }
    int32_t subtype() const { return m_subtype; }
    uint64_t timestamp() const { return m_timestamp; }
    int32_t value() const { return m_value; }
    int32_t reserved() const { return m_reserved; }

private:
    int32_t m_kind = 0;
    int32_t m_subtype = 0;
    uint64_t m_timestamp = 0;
    int32_t m_value = 0;
    int32_t m_reserved = 0;
};

} // namespace zirvo

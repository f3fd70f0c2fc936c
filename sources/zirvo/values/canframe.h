#pragma once

#include <cstdint>
#include <memory>

#include "kalvento/bytearray.h"
#include "zirvo.h"

namespace zirvo {

// A CAN or CAN FD frame: the object behind a frame handle, and the frame
// embedded in every CAN event. Plain data, no I/O.
class CanFrame {
public:
    // Empty data, identifier {0, 0}, frame type 0, flags 0, reserved 0xFF.
    CanFrame();
    CanFrame(const CanFrame& other); // deep copy of every field
    CanFrame& operator=(const CanFrame& other);
    ~CanFrame();

    // A new deep copy (identifier, frame type, flags, reserved byte, data).
    std::unique_ptr<CanFrame> copy() const;

    int64_t dataSize() const;
    const Kalvento::ByteArray& bytes() const { return m_data; }
    // Copies the first `size` data bytes into `buffer`. Returns 0; 1 when
    // size is negative or buffer is null with a size other than 0; 3 when
    // size is larger than the data (nothing copied).
    int32_t data(uint8_t* buffer, int64_t size) const;
    // Replaces the data with a copy of `size` bytes (empty for 0). Returns 0;
    // 1 (nothing changed) when size is negative or data is null with a size
    // other than 0.
    int32_t setData(const uint8_t* data, int64_t size);

    ZIRVO_CAN_Id id() const { return m_id; }
    // Stores the record unchanged and keeps flag bit 0 in step: set for an
    // extended record; for a standard one bit 0 and every bit above bit 6
    // are cleared.
    void setId(const ZIRVO_CAN_Id& id);
    bool isExtended() const { return m_id.isExtendedId != 0; }

    int32_t frameType() const { return m_frameType; }
    void setFrameType(int32_t type) { m_frameType = type; }

    uint16_t flags() const { return m_flags; }
    void setFlags(uint16_t flags) { m_flags = flags; }

    int32_t fdf() const { return (m_flags >> 2) & 1; }
    int32_t brs() const { return (m_flags >> 3) & 1; }
    int32_t esi() const { return (m_flags >> 4) & 1; }
    // Clears FDF, BRS, ESI; when fdf is 1 sets FDF, and ESI / BRS for the
    // arguments that are 1.
    void setFDF(int32_t fdf, int32_t esi, int32_t brs);

    uint8_t reserved() const { return m_reserved; }

private:
    Kalvento::ByteArray m_data;
    ZIRVO_CAN_Id m_id;
    int32_t m_frameType;
    uint16_t m_flags;
    uint8_t m_reserved;
};

} // namespace zirvo

/*
 * Holds the bytes, identifier and flags of one CAN frame. The data methods check their arguments
 * before they touch memory and report failure by return code. setId and setFDF share one flags
 * word: setId works on bit 0 and setFDF on bits 2 to 4, but a standard identifier also clears the
 * bits above 6.
 */
#include "canframe.h"

#include <cstring>

namespace zirvo {

CanFrame::CanFrame()
    : m_id{0, 0},
      m_frameType(0),
      m_flags(0),
      m_reserved(0xFF)
{
}

CanFrame::CanFrame(const CanFrame& other) = default;

CanFrame& CanFrame::operator=(const CanFrame& other) = default;

CanFrame::~CanFrame() = default;

std::unique_ptr<CanFrame> CanFrame::copy() const
{
    return std::make_unique<CanFrame>(*this);
}

int64_t CanFrame::dataSize() const
{
    return m_data.size();
}

int32_t CanFrame::data(uint8_t* buffer, int64_t size) const
{
    if (size < 0 || (buffer == nullptr && size != 0))
        return ZIRVO_ERR_PARAM;
    if (size > dataSize())
        return ZIRVO_ERR_TIMEOUT;
    // Size 0 is valid with a null buffer, which must not reach memcpy.
    if (size > 0)
        std::memcpy(buffer, m_data.constData(), static_cast<size_t>(size));
    return ZIRVO_OK;
}

int32_t CanFrame::setData(const uint8_t* data, int64_t size)
{
    if (size < 0 || (data == nullptr && size != 0))
        return ZIRVO_ERR_PARAM;
    // A count of 0 gives an empty buffer without reading `data`.
    m_data = Kalvento::ByteArray(reinterpret_cast<const char*>(data), size);
    return ZIRVO_OK;
}

void CanFrame::setId(const ZIRVO_CAN_Id& id)
{
    m_id = id;
    if (id.isExtendedId != 0)
        m_flags = static_cast<uint16_t>(m_flags | 0x01);
    else
        m_flags = static_cast<uint16_t>(m_flags & 0x7E); // keep bits 1..6
}

void CanFrame::setFDF(int32_t fdf, int32_t esi, int32_t brs)
{
    // Cleared first so that no old ESI or BRS bit survives a change to fdf 0. From flags 0x11, the
    // call (1, 0, 1) gives 0x01, then 0x05, then 0x0D.
    m_flags = static_cast<uint16_t>(m_flags & ~(0x04 | 0x08 | 0x10));
    if (fdf != 1)
        return;
    m_flags = static_cast<uint16_t>(m_flags | 0x04);
    if (esi == 1)
        m_flags = static_cast<uint16_t>(m_flags | 0x10);
    if (brs == 1)
        m_flags = static_cast<uint16_t>(m_flags | 0x08);
}

} // namespace zirvo

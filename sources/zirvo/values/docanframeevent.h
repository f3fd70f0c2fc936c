#pragma once

#include <cstdint>
#include <memory>

#include "kalvento/bytearray.h"
#include "zirvoevent.h"

namespace zirvo {

class CanFrameEvent;
class DoCanChannel;

// What a DoCAN callback receives: one piece of a DoCAN transfer as the
// device reported it (event types 1 to 10). For a completed message (types
// 1 and 6) the data is, after reassembly, the whole message. Created by the
// DoCAN event decoder on the events thread and destroyed when its delivery
// returns; nothing else shares it.
class DoCanFrameEvent : public ZirvoEvent {
public:
    // A piece of a transfer: kind 4, the data copied, no CAN frame event,
    // no channel, error code 0.
    DoCanFrameEvent(uint32_t length, uint8_t logicalChannel, const Kalvento::ByteArray& data);
    // An error report: kind 0, no data, length 0, no CAN frame event.
    DoCanFrameEvent(uint8_t logicalChannel, uint8_t docanError);
    ~DoCanFrameEvent() override;

    const Kalvento::ByteArray& data() const { return m_data; }
    // Copies the live bytes of `data`.
    void setData(const Kalvento::ByteArray& data) { m_data = Kalvento::ByteArray(data.constData(), data.size()); }
    uint8_t logicalChannel() const { return m_logicalChannel; }
    // The length field of the event body: the announced message length of a
    // first segment, the carried byte count otherwise.
    uint32_t length() const { return m_length; }

    CanFrameEvent* canFrameEvent() const { return m_canFrameEvent.get(); }
    void setCanFrameEvent(std::unique_ptr<CanFrameEvent> event);

    DoCanChannel* channel() const { return m_channel; }
    void setChannel(DoCanChannel* channel) { m_channel = channel; }
    uint8_t docanError() const { return m_docanError; }

    // True when `length` is a message length announced by a first segment
    // (set by the decoder); the logical channel bounds the reassembly by it.
    bool announcesLength() const { return m_announcesLength; }
    void setAnnouncesLength(bool announces) { m_announcesLength = announces; }

private:
    Kalvento::ByteArray m_data;
    uint8_t m_logicalChannel;
    uint32_t m_length;
    std::unique_ptr<CanFrameEvent> m_canFrameEvent; // owned
    DoCanChannel* m_channel = nullptr;              // not owned
    uint8_t m_docanError;
    bool m_announcesLength = false;
};

} // namespace zirvo

/*
 * Builds DoCAN events in two forms, transfer piece or error report, and takes over the CAN event
 * attached to them.
 */
#include "docanframeevent.h"

#include "canframeevent.h"

namespace zirvo {

namespace {
constexpr int32_t errorEventKind = 0;
}

// length is stored as given and not compared with data.size(), since a first segment announces
// more than it carries.
DoCanFrameEvent::DoCanFrameEvent(uint32_t length, uint8_t logicalChannel, const Kalvento::ByteArray& data)
    : ZirvoEvent(EventKind::DoCan),
      m_data(data.constData(), data.size()),
      m_logicalChannel(logicalChannel),
      m_length(length),
      m_docanError(0)
{
}

DoCanFrameEvent::DoCanFrameEvent(uint8_t logicalChannel, uint8_t docanError)
    : ZirvoEvent(errorEventKind),
      m_logicalChannel(logicalChannel),
      m_length(0),
      m_docanError(docanError)
{
}

DoCanFrameEvent::~DoCanFrameEvent() = default;

void DoCanFrameEvent::setCanFrameEvent(std::unique_ptr<CanFrameEvent> event)
{
    // Frees an event attached earlier.
    m_canFrameEvent = std::move(event);
}

} // namespace zirvo

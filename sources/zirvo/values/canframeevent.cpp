/*
 * Makes CAN events that start blank with kind 3, and turns a kind outside 1 to 5 into subtype 0.
 */
#include "canframeevent.h"

namespace zirvo {

namespace {
constexpr int32_t canEventKind = 3;
}

CanFrameEvent::CanFrameEvent()
    : ZirvoEvent(canEventKind),
      m_busState{0, 0, 0},
      m_busIndex(0)
{
}

CanFrameEvent::~CanFrameEvent() = default;

void CanFrameEvent::setTypeFromKind(int32_t kind)
{
    setSubtype(kind >= 1 && kind <= 5 ? kind : 0);
}

} // namespace zirvo

#include "zirvocoevent.h"

namespace zirvo {

Zirvo_CoEvent::~Zirvo_CoEvent() = default;

} // namespace zirvo

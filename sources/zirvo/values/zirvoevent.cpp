#include "zirvoevent.h"

namespace zirvo {

ZirvoEvent::~ZirvoEvent() = default;

} // namespace zirvo

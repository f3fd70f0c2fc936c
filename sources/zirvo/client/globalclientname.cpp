/*
 * Fixes the prefix to which both local clients append their pipe names.
 */
#include "globalclientname.h"

namespace zirvo {

globalClientName::globalClientName()
    : m_clientName("io.zirvo.") { }

globalClientName::~globalClientName() = default;

} // namespace zirvo

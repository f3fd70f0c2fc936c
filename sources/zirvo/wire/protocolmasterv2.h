#pragma once

// ProtocolMasterV2 (master protocol version 2) is declared with its base.
#include "protocolmaster.h"

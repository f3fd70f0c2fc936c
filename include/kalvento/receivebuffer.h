#pragma once

// Kalvento::ReceiveBuffer, the reader thread's ring of received bytes, is
// declared beside the PipeReader that owns it.
#include "kalvento/pipereader.h"

#pragma once

// Kalvento::SyncObject (the wait object interface), its SyncHandler and
// createSyncObject / destroySyncObject.
#include "kalvento/synchandler.h"

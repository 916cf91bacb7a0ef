// Test-only controls of the SDK layer.
#pragma once

#include <cstdint>
#include <string>

// From the n-th call (1 = the next one) of `call` (the K600 name without "K600_", e.g.
// "Get_OP_Status") on, the call gives `code` without any exchange, `times` calls long (0: for
// ever). Only the transport codes 137, 139, 164 and 165 are taken; false otherwise. Code 0
// removes the fault.
__attribute__((visibility("default"))) bool zylinkSetFaultForTest(const std::string& call, int code, uint32_t fromCall,
                                                                   uint32_t times = 0);
// Removes every fault.
__attribute__((visibility("default"))) void zylinkClearFaultsForTest();

// An engine whose command thread is held up: from the next exchange of `call` on, the
// challenges are kept back in the order they are sent, unread by the engine, and each exchange
// meanwhile waits at most `replyMs` for its reply (then 139, as for a reply that comes late).
// zylinkReleaseEngineForTest hands them to the engine in that order and ends the hold; closing
// the engine drops them.
__attribute__((visibility("default"))) void zylinkHoldEngineForTest(const std::string& call, uint32_t replyMs);
__attribute__((visibility("default"))) void zylinkReleaseEngineForTest();

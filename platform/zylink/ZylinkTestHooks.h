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

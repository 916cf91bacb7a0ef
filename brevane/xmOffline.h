// Offline validation tables for terminals.
#pragma once

namespace brevane {

void initialiseOffline();

}  // namespace brevane

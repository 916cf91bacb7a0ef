// The host's table commands (sub-commands of 0xC7): edits of every table,
// pages of records in the edit layout, record counts, zone corrections.
// Each runs on the checked host line with inPos at the first data character
// (after any authentication field) and answers in outBuf.
#pragma once

#include <cstdint>

namespace brevane {

void editSiteTable();       // 0x80
void editHolidayTable();    // 0x82
void editLocationTable();   // 0x83
void editZonesTable();      // 0x84
void editCZTable();         // 0x85
void editTerminalTable();   // 0x86
void editTMTable();         // 0x87
void editODTable();         // 0x88
void editIDTable();         // 0x89
void editASETable();        // 0x8A
void editACTTable();        // 0x8B
void editDTPTable();        // 0x8D
void editTTATable();        // 0x8E
void editTAGTTable();       // 0x8F
void editATPTable();        // 0x90
void editTagsTable();       // 0x92
void requestTableData();    // 0x99
void updateZoneData();      // 0xA2
void updateCZdata();        // 0xAA
void updateTagZone();       // 0xAF
void editIPTable();         // 0xB5
void editMasterTable();     // 0xC8
void requestSQLdata();      // 0xC9

// Local zone of a (controller, zone) pair through the common zones; 0 when none.
uint8_t findCommonLocalZone(uint8_t controller, uint8_t zone);
void fixTerminalArmedStatus(uint8_t terminal);
// Position of the table pages (start-up and tests).
void resetTablePages();

}  // namespace brevane

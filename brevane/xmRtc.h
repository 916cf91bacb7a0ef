// The service clock: local wall-clock seconds since 1970 (longSeconds), the
// date-time record, its conversions and the ISO 8601 text of the protocol.
//
// The system clock itself stays UTC: reading converts it to local time through
// the board's time zone, and writeRtc converts the host's local time to UTC
// (mktime) before setting it, so readRtc returns what writeRtc wrote.
#pragma once

#include <atomic>
#include <cstdint>

namespace brevane {

struct DateTime {
  uint16_t year = 0;  // four digits, or 0..99 for 2000..2099
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t weekday = 0;  // 1 Sunday .. 7 Saturday
};

// Offset of local time from UTC in seconds, in 16 bits as the records keep it.
extern std::atomic<int16_t> timeDiffUTC;

// Local seconds of a date by the legacy formula (two-digit years are 2000+y).
int64_t dateToSeconds(int year, int month, int day, int hour, int minute, int second);
bool validYear(int year);
bool validDateTime(const DateTime& t);

void initialiseRtc();
int readRtc(DateTime* out);
int writeRtc(const DateTime& t);
void longToTime(int64_t seconds, DateTime* out);
// Parses "YYYY-MM-DDTHH:MM:SS" at text + *pos, advances *pos by 19 (also for an
// invalid text) and returns the seconds, or 0 when invalid. A NUL inside the
// 19 characters makes the text invalid and is never read past.
int64_t iso8601ToLongseconds(const char* text, int* pos);
// Writes "YYYY-MM-DDTHH:MM:SS.000" and a NUL (24 bytes).
void longsecondsToIso8601(int64_t seconds, char* out);
void convertToStartDayDuration(int64_t from, int64_t until, uint16_t* day, uint16_t* hours);

}  // namespace brevane

/*
 * Converts between calendar dates, seconds counted in local time and ISO 8601 text, and refreshes
 * longSeconds, minuteTicks and timeDiffUTC from the system clock. A clock read goes through
 * localtime_r and then the year and rest terms, while writeRtc checks the date, lets mktime find
 * the UTC time and sets the system clock last. Text is parsed and checked before it becomes
 * seconds; the way back runs through longToTime. A failed read leaves the shared values untouched.
 */
#include "brevane/xmRtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "brevane/xmAux.h"
#include "platform/brevane/sysclock.h"

namespace brevane {

std::atomic<int16_t> timeDiffUTC{0};

namespace {
constexpr int64_t kDay = 86400;
constexpr int64_t kOutOfRangeYearTerms = -62167219200LL;

bool gregorianLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthLength(int y, int m) {
  static const int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) return gregorianLeap(y) ? 29 : 28;
  return kLen[m - 1];
}

int fullYear(int y) { return y <= 99 ? 2000 + y : y; }

// The formula's month, day and time terms (everything but the year terms).
int64_t restTerms(int y, int m, int d, int h, int n, int s) {
  // Months count as 30 days and 5 * m / 9 adds the days this misses; from March on, one or two
  // days come off for February. March 1 of 2023 gives 60 + 1 - 2 = 59 days, that of 2024 gives 60.
  int64_t v = static_cast<int64_t>(m - 1) * 2592000 + static_cast<int64_t>(5 * m / 9) * kDay;
  if (m > 2) v -= (y % 4 == 0) ? kDay : 2 * kDay;
  return v + static_cast<int64_t>(d - 1) * kDay + h * 3600 + n * 60 + s;
}

int64_t yearTerms(int y) {
  // A leap day counts from the year after it: 1972 gives 3 / 4 = 0 and 1973 gives 4 / 4 = 1. Every
  // fourth year counts as leap, which holds from 1970 to 2099.
  return static_cast<int64_t>(y - 1970) * 31536000 + static_cast<int64_t>((y - 1969) / 4) * kDay;
}

int16_t offsetOf(const struct tm& tm) {
  // Only the low 16 bits are kept, so 36000 seconds (ten hours east) is stored as -29536.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(tm.tm_gmtoff) & 0xFFFF));
}

// Reads the clock as local time; false when it cannot be read.
bool readLocal(struct tm* out) {
  struct timespec ts {};
  if (!platform::sysclock::now(&ts)) return false;
  time_t t = ts.tv_sec;
  return localtime_r(&t, out) != nullptr;
}

void fillFromTm(const struct tm& tm, DateTime* out) {
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint8_t>(tm.tm_mon + 1);
  out->day = static_cast<uint8_t>(tm.tm_mday);
  out->hour = static_cast<uint8_t>(tm.tm_hour);
  out->minute = static_cast<uint8_t>(tm.tm_min);
  out->second = static_cast<uint8_t>(tm.tm_sec);
  out->weekday = static_cast<uint8_t>(tm.tm_wday + 1);
}

int64_t secondsOfTm(const struct tm& tm) {
  int y = tm.tm_year + 1900;
  int64_t years = validYear(y) ? yearTerms(y) : kOutOfRangeYearTerms;
  return years + restTerms(y, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool digits(const char* p, int n, int* value) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}
}  // namespace

bool validYear(int year) { return (year >= 0 && year <= 99) || (year >= 1970 && year <= 2098); }

int64_t dateToSeconds(int year, int month, int day, int hour, int minute, int second) {
  int y = fullYear(year);
  return yearTerms(y) + restTerms(y, month, day, hour, minute, second);
}

bool validDateTime(const DateTime& t) {
  if (!validYear(t.year)) return false;
  int y = fullYear(t.year);
  if (t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > monthLength(y, t.month)) return false;
  return t.hour <= 23 && t.minute < 60 && t.second < 60;
}

void initialiseRtc() {
  struct tm tm {};
  if (!readLocal(&tm)) return;
  timeDiffUTC = offsetOf(tm);
  longSeconds = secondsOfTm(tm);
  // minuteTicks starts one second behind the clock, wrapping 0 to 59, whereas readRtc stores the
  // second itself.
  minuteTicks = static_cast<uint8_t>(tm.tm_sec == 0 ? 59 : tm.tm_sec - 1);
}

int readRtc(DateTime* out) {
  struct tm tm {};
  if (!readLocal(&tm)) return -1;
  fillFromTm(tm, out);
  timeDiffUTC = offsetOf(tm);
  longSeconds = secondsOfTm(tm);
  minuteTicks = static_cast<uint8_t>(tm.tm_sec);
  return 0;
}

int writeRtc(const DateTime& t) {
  if (!validDateTime(t)) return 0;
  int y = fullYear(t.year);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide whether daylight saving time applies to this local time.
  tm.tm_isdst = -1;
  time_t utc = mktime(&tm);
  if (utc == static_cast<time_t>(-1)) return 0;
  // Computed from t because mktime may normalise tm, and stored before the system clock is set, so
  // a failed set still moves longSeconds.
  longSeconds = dateToSeconds(y, t.month, t.day, t.hour, t.minute, t.second);
  minuteTicks = t.second;
  return platform::sysclock::set(utc) ? 1 : 0;
}

void longToTime(int64_t seconds, DateTime* out) {
  // Times before 1970 read as its first second.
  int64_t rem = seconds < 0 ? 0 : seconds;
  int64_t days = rem / kDay;
  int year = 1970;
  for (;;) {
    int64_t len = (gregorianLeap(year) ? 366 : 365) * kDay;
    // The year field has 16 bits, so the walk stops at 65535.
    if (rem < len || year >= 65535) break;
    rem -= len;
    ++year;
  }
  int month = 1;
  while (month < 12 && rem >= monthLength(year, month) * kDay) {
    rem -= monthLength(year, month) * kDay;
    ++month;
  }
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint8_t>(month);
  out->day = static_cast<uint8_t>(rem / kDay + 1);
  rem %= kDay;
  out->hour = static_cast<uint8_t>(rem / 3600);
  rem %= 3600;
  out->minute = static_cast<uint8_t>(rem / 60);
  out->second = static_cast<uint8_t>(rem % 60);
  // Day 0 was a Thursday: (0 + 4) % 7 + 1 = 5, with Sunday as 1.
  out->weekday = static_cast<uint8_t>(((days % 65536) + 4) % 7 + 1);
}

int64_t iso8601ToLongseconds(const char* text, int* pos) {
  const char* p = text + *pos;
  *pos += 19;
  // The scan for NUL comes first, so the fixed offsets used below lie inside the text.
  for (int i = 0; i < 19; ++i)
    if (p[i] == 0) return 0;
  static const struct {
    int at;
    char c;
  } kSeparators[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}};
  for (const auto& s : kSeparators)
    if (p[s.at] != s.c) return 0;
  int y, m, d, h, n, s;
  if (!digits(p, 4, &y) || !digits(p + 5, 2, &m) || !digits(p + 8, 2, &d) || !digits(p + 11, 2, &h) ||
      !digits(p + 14, 2, &n) || !digits(p + 17, 2, &s))
    return 0;
  DateTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint8_t>(m);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(n);
  t.second = static_cast<uint8_t>(s);
  if (!validDateTime(t)) return 0;
  return dateToSeconds(y, m, d, h, n, s);
}

void longsecondsToIso8601(int64_t seconds, char* out) {
  DateTime t;
  longToTime(seconds, &t);
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.000", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::memcpy(out, text, 23);
  out[23] = 0;
}

void convertToStartDayDuration(int64_t from, int64_t until, uint16_t* day, uint16_t* hours) {
  // An until of 0 means no end and passes this test; the unsigned difference then wraps to a huge
  // number and hours becomes 0xFFFF.
  if (from <= 946684799 || (until != 0 && until <= from)) {
    *day = 0;
    *hours = 0;
    return;
  }
  *day = static_cast<uint16_t>(static_cast<uint64_t>(from / kDay - 17280) & 0xFFFF);
  uint64_t diff = (static_cast<uint64_t>(until) - static_cast<uint64_t>(from)) / 3600u;
  *hours = diff > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(diff);
}

}  // namespace brevane

// The service clock and its conversions.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "brevane/xmAux.h"
#include "brevane/xmRtc.h"
#include "fixture.h"
#include "platform/brevane/sysclock.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using test::ServiceTest;
using test::setTimeZone;

// 951782400 is exactly 11016 days of 86400 seconds, so the time of day must come out as zero. The
// year 2000 divides by 400 and therefore keeps its leap day. Weekdays count from Sunday as 1.
TEST(Rtc, LongToTimeOfALeapDay) {
  DateTime t;
  longToTime(951782400, &t);
  EXPECT_EQ(t.year, 2000);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.weekday, 3);  // Tuesday
  longToTime(0, &t);
  EXPECT_EQ(t.weekday, 5);  // 1970-01-01 was a Thursday
}

TEST(Rtc, Iso8601Texts) {
  struct Case {
    const char* text;
    // Zero marks a refused text. The rows cover days, months, hours and minutes out of range,
    // years before 1970 and after 2098, and a wrong separator or digit.
    int64_t seconds;
  } cases[] = {
      {"2024-02-29T12:00:00", 1709208000},
      {"2023-02-29T12:00:00", 0},
      {"0024-02-29T12:00:00", 1709208000},  // two-digit year 24 is 2024
      {"2024-02-29T24:00:00", 0},
      {"2024-13-01T00:00:00", 0},
      {"2024-04-31T00:00:00", 0},
      {"2024-01-01T00:60:00", 0},
      {"1969-12-31T23:59:59", 0},
      {"2099-01-01T00:00:00", 0},
      {"2024-01-01 00:00:00", 0},
      {"2024-0x-01T00:00:00", 0},
      {"2098-12-31T23:59:59", 4070908799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int pos = 0;
    EXPECT_EQ(iso8601ToLongseconds(c.text, &pos), c.seconds);
    // The position moves over the 19 characters of the field even when the text is refused, so a
    // caller can go on to the next field.
    EXPECT_EQ(pos, 19);
  }
}

// Only 10 characters are there, yet the position still advances by 19. It may therefore point
// beyond the terminator, and a caller must check the length before using it.
TEST(Rtc, ShortTextIsNotReadPastItsEnd) {
  char text[] = "2024-02-29";
  int pos = 0;
  EXPECT_EQ(iso8601ToLongseconds(text, &pos), 0);
  EXPECT_EQ(pos, 19);
}

TEST(Rtc, SecondsToIsoText) {
  // The text has 19 characters plus ".000", so with its terminator it fills all 24 bytes.
  char out[24];
  longsecondsToIso8601(0, out);
  EXPECT_STREQ(out, "1970-01-01T00:00:00.000");
  longsecondsToIso8601(1709208000, out);
  EXPECT_STREQ(out, "2024-02-29T12:00:00.000");
}

TEST(Rtc, FormulaEqualsTimegmForEveryDay1970To2098) {
  // Python's calendar.timegm as the reference, one value per day at 12:34:56.
  std::string cmd = std::string(std::getenv("READER_PYTHON") ? std::getenv("READER_PYTHON") : "/usr/bin/python3") +
                    " -c \"import calendar,datetime\n"
                    "d=datetime.date(1970,1,1)\n"
                    "while d.year<2099:\n"
                    "  print(d.year,d.month,d.day,calendar.timegm((d.year,d.month,d.day,12,34,56)))\n"
                    "  d+=datetime.timedelta(days=1)\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int y, m, d;
  long long expected;
  int days = 0, mismatches = 0;
  // Each line checks both directions, date to seconds and back. The loop ends at the first line
  // that does not parse, so a missing interpreter shows up as a wrong day count.
  while (std::fscanf(p, "%d %d %d %lld", &y, &m, &d, &expected) == 4) {
    ++days;
    if (dateToSeconds(y, m, d, 12, 34, 56) != expected) ++mismatches;
    DateTime t;
    longToTime(expected, &t);
    if (t.year != y || t.month != m || t.day != d || t.hour != 12 || t.minute != 34 || t.second != 56) ++mismatches;
  }
  pclose(p);
  // 129 years of 365 days are 47085, plus the 32 leap days from 1972 to 2096.
  EXPECT_EQ(days, 47117);
  EXPECT_EQ(mismatches, 0);
}

// An end of 0 gives the largest duration, 0xFFFF. Otherwise only whole hours count: 10 hours and
// 59 seconds give 10. An end at or before the start gives 0.
TEST(Rtc, StartDayAndDuration) {
  int pos = 0;
  int64_t from = iso8601ToLongseconds("2023-01-01T00:00:00", &pos);
  uint16_t day = 1, hours = 1;
  convertToStartDayDuration(from, 0, &day, &hours);
  EXPECT_EQ(day, 2078);
  EXPECT_EQ(hours, 0xFFFF);
  convertToStartDayDuration(from, from + 10 * 3600 + 59, &day, &hours);
  EXPECT_EQ(day, 2078);
  EXPECT_EQ(hours, 10);
  convertToStartDayDuration(from, from, &day, &hours);  // ends where it starts
  EXPECT_EQ(day, 0);
  EXPECT_EQ(hours, 0);
  convertToStartDayDuration(from, from - 1, &day, &hours);
  EXPECT_EQ(hours, 0);
  convertToStartDayDuration(946684799, 0, &day, &hours);  // before 2000
  EXPECT_EQ(day, 0);
  EXPECT_EQ(hours, 0);
  // 70000 hours do not fit 16 bits; the result stays at 0xFFFF instead of wrapping to 4464.
  convertToStartDayDuration(from, from + 3600LL * 70000, &day, &hours);
  EXPECT_EQ(hours, 0xFFFF);
}

class ClockTest : public ServiceTest {};

TEST_F(ClockTest, HourTwentyFourIsRefusedAndTheClockLeftAlone) {
  struct timespec before {};
  platform::sysclock::now(&before);
  DateTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 1;
  t.hour = 24;
  // An arbitrary mark, which shows that a refused write does not touch longSeconds.
  longSeconds = 77;
  EXPECT_EQ(writeRtc(t), 0);
  EXPECT_EQ(longSeconds, 77);
  struct timespec after {};
  platform::sysclock::now(&after);
  EXPECT_LT(after.tv_sec - before.tv_sec, 5);
}

TEST_F(ClockTest, WriteThenReadRoundTripsUnderCet) {
  // POSIX zone texts have the sign reversed: "CET-1" is one hour ahead of UTC, hence the
  // difference of 3600. longSeconds holds the local time, not UTC.
  setTimeZone("CET-1");
  DateTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 15;
  t.hour = 12;
  t.minute = 30;
  t.second = 15;
  ASSERT_EQ(writeRtc(t), 1);
  EXPECT_EQ(longSeconds, dateToSeconds(2024, 3, 15, 12, 30, 15));
  DateTime r;
  ASSERT_EQ(readRtc(&r), 0);
  EXPECT_EQ(r.year, 2024);
  EXPECT_EQ(r.month, 3);
  EXPECT_EQ(r.day, 15);
  EXPECT_EQ(r.hour, 12);
  EXPECT_EQ(r.minute, 30);
  // The clock runs on between the write and the read, so the seconds may have advanced a little.
  EXPECT_LE(r.second - 15, 2);
  EXPECT_EQ(r.weekday, 6);  // a Friday
  EXPECT_EQ(timeDiffUTC, 3600);
}

TEST_F(ClockTest, SystemClockStaysUtcAtPlusTwoHours) {
  setTimeZone("<+02>-2");
  DateTime t;
  t.year = 24;  // two-digit year
  t.month = 6;
  t.day = 1;
  t.hour = 12;
  ASSERT_EQ(writeRtc(t), 1);
  struct timespec now {};
  ASSERT_TRUE(platform::sysclock::now(&now));
  struct tm utc {};
  time_t secs = now.tv_sec;
  gmtime_r(&secs, &utc);
  // Noon local time at two hours ahead must be stored as 10:00 UTC on the same day.
  EXPECT_EQ(utc.tm_hour, 10);
  EXPECT_EQ(utc.tm_mday, 1);
  DateTime r;
  ASSERT_EQ(readRtc(&r), 0);
  EXPECT_EQ(r.hour, 12);
  EXPECT_EQ(timeDiffUTC, 7200);
}

TEST_F(ClockTest, MachineClockNeverChanges) {
  setTimeZone("UTC");
  DateTime t;
  t.year = 2001;
  t.month = 1;
  t.day = 1;
  ASSERT_EQ(writeRtc(t), 1);
  struct timespec real {};
  clock_gettime(CLOCK_REALTIME, &real);
  EXPECT_GT(real.tv_sec, 1700000000);  // the machine is still in its own year
  struct timespec virt {};
  platform::sysclock::now(&virt);
  // 2001-01-01 is second 978307200; the bound leaves the service clock about a day from there.
  EXPECT_LT(virt.tv_sec, 978400000);
}

TEST_F(ClockTest, StartUpTakesTheClockAndTheMinutePosition) {
  setTimeZone("UTC");
  DateTime t;
  t.year = 2024;
  t.month = 1;
  t.day = 2;
  t.hour = 3;
  t.minute = 4;
  t.second = 0;
  ASSERT_EQ(writeRtc(t), 1);
  initialiseRtc();
  int64_t expected = dateToSeconds(2024, 1, 2, 3, 4, 0);
  EXPECT_GE(longSeconds, expected);
  EXPECT_LE(longSeconds, expected + 2);
  // The minute position is known only if no second passed since the write; at second 0 it is 59.
  if (longSeconds == expected) {
    EXPECT_EQ(minuteTicks, 59);
  }
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane

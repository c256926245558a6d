/*
 * Checks an RFC 3339 date-time by reading it left to right with a cursor, field by field, and
 * returns the first problem it meets as a message. Reader holds the position and gives '\0' past
 * the end, so a text cut short fails at the next expected digit or separator and is never read out
 * of bounds. Each field is range-checked as soon as it is read, the day against that month's
 * length in that year. A second of 60 is judged only after the whole text, offset included, has
 * been read.
 */
#include "updater/rfc3339.hpp"

namespace updater {
namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    // Returning '\0' at the end lets callers test the next character without checking the position
    // first, because '\0' is neither a digit nor any separator the parser asks for.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    // Reads exactly count digits, so a short field fails: in "2024-5-01" the month stops at '-'.
    // With count at most 4 the value cannot overflow int.
    std::expected<int, std::string> digits(int count, std::string_view what) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char c = peek();
            if (c < '0' || c > '9')
                return std::unexpected("the " + std::string(what) + " must have " + std::to_string(count) +
                                       " digits");
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }

    std::expected<void, std::string> literal(char expected, std::string_view what) {
        if (peek() != expected)
            return std::unexpected("expected " + std::string(what));
        ++m_pos;
        return {};
    }

    // Moves on without a check; each caller has already looked at the character with peek.
    void skip() { ++m_pos; }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, which check_rfc3339 ensures before it calls this. For example, 2023-02-29
// fails because February 2023 has 28 days.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

} // namespace

std::expected<void, std::string> check_rfc3339(std::string_view text) {
    Reader r(text);
    auto year = r.digits(4, "year");
    if (!year)
        return std::unexpected(year.error());
    if (auto ok = r.literal('-', "\"-\" after the year"); !ok)
        return ok;
    auto month = r.digits(2, "month");
    if (!month)
        return std::unexpected(month.error());
    if (*month < 1 || *month > 12)
        return std::unexpected(std::string("the month is out of range"));
    if (auto ok = r.literal('-', "\"-\" after the month"); !ok)
        return ok;
    auto day = r.digits(2, "day");
    if (!day)
        return std::unexpected(day.error());
    if (*day < 1 || *day > days_in_month(*year, *month))
        return std::unexpected(std::string("the day is out of range"));
    // The separator may be either case, as may the 'Z' of the zone below.
    if (r.peek() != 'T' && r.peek() != 't')
        return std::unexpected(std::string("expected \"T\" between the date and the time"));
    r.skip();
    auto hour = r.digits(2, "hour");
    if (!hour)
        return std::unexpected(hour.error());
    if (*hour > 23)
        return std::unexpected(std::string("the hour is out of range"));
    if (auto ok = r.literal(':', "\":\" after the hour"); !ok)
        return ok;
    auto minute = r.digits(2, "minute");
    if (!minute)
        return std::unexpected(minute.error());
    if (*minute > 59)
        return std::unexpected(std::string("the minute is out of range"));
    if (auto ok = r.literal(':', "\":\" after the minute"); !ok)
        return ok;
    auto second = r.digits(2, "second");
    if (!second)
        return std::unexpected(second.error());
    // 60 passes here because it may be a leap second; whether one may fall there is checked at the
    // end, once the offset is known.
    if (*second > 60)
        return std::unexpected(std::string("the second is out of range"));
    // A fraction may have any number of digits, but it needs at least one; its value is not kept.
    if (r.peek() == '.') {
        r.skip();
        if (r.peek() < '0' || r.peek() > '9')
            return std::unexpected(std::string("expected a digit after the decimal point"));
        while (r.peek() >= '0' && r.peek() <= '9')
            r.skip();
    }
    // Minutes east of UTC: "-05:30" gives -1 * (5 * 60 + 30) = -330, and "Z" leaves 0.
    int offset_minutes = 0;
    char zone = r.peek();
    if (zone == 'Z' || zone == 'z') {
        r.skip();
    } else if (zone == '+' || zone == '-') {
        r.skip();
        auto oh = r.digits(2, "offset hour");
        if (!oh)
            return std::unexpected(oh.error());
        if (*oh > 23)
            return std::unexpected(std::string("the offset hour is out of range"));
        if (auto ok = r.literal(':', "\":\" in the offset"); !ok)
            return ok;
        auto om = r.digits(2, "offset minute");
        if (!om)
            return std::unexpected(om.error());
        if (*om > 59)
            return std::unexpected(std::string("the offset minute is out of range"));
        offset_minutes = (zone == '-' ? -1 : 1) * (*oh * 60 + *om);
    } else {
        return std::unexpected(std::string("expected a time zone offset (\"Z\" or \"+hh:mm\")"));
    }
    if (!r.at_end())
        return std::unexpected(std::string("unexpected text after the date-time"));
    // A leap second is inserted only at the end of a UTC day, so second 60 is valid only where the
    // local time, moved to UTC by its offset, is 23:59.
    if (*second == 60) {
        constexpr int minutes_per_day = 24 * 60;
        // Adding minutes_per_day before the second modulo keeps the result in 0 to 1439 when the
        // subtraction goes below zero. For 15:59:60-08:00 the sum is 959 + 480 = 1439, which is
        // 23:59 UTC. For 00:59:60+01:00, 59 - 60 = -1 becomes (-1 + 1440) % 1440 = 1439, so it is
        // valid too.
        int utc_minute =
            ((*hour * 60 + *minute - offset_minutes) % minutes_per_day + minutes_per_day) % minutes_per_day;
        if (utc_minute != 23 * 60 + 59)
            return std::unexpected(std::string("a leap second (second 60) is valid only at 23:59 UTC"));
    }
    return {};
}

} // namespace updater

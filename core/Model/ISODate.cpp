#include "ISODate.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace VelkoCore {

namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

std::string formatISODate(Date date)
{
    const auto ms = floor<milliseconds>(date);
    const sys_days day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss time{ms - day};
    char buffer[64];
    std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
        static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
        static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
    return buffer;
}

std::optional<Date> parseISODate(std::string_view text)
{
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::int64_t scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++count > 9)
                return std::nullopt;
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (count == 0)
            return std::nullopt;
    }
    if (pos + 1 != text.size() || text[pos] != 'Z')
        return std::nullopt;

    const std::int64_t seconds =
        static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 + hour * 3600 +
        minute * 60 + second;
    // The clock counts nanoseconds in 64 bits (about 1678 to 2262); refuse what it cannot hold
    // rather than overflow.
    using Rep = Date::duration::rep;
    constexpr Rep perSecond = duration_cast<Date::duration>(std::chrono::seconds(1)).count();
    constexpr Rep maxRep = std::numeric_limits<Rep>::max();
    if (seconds > (maxRep - nanos) / perSecond - 1 || seconds < -(maxRep / perSecond) + 1)
        return std::nullopt;
    return Date(Date::duration(seconds * perSecond + nanos * perSecond / 1000000000));
}

} // namespace VelkoCore

// Schedule date and time entry: fields are checked first, then the C library's own
// local-time conversion (mktime with tm_isdst -1) gives the value, so the time zone's
// offset, half hours and daylight-saving rules are its business, not ours.
#include "mervask/schedule_time.h"

#include <climits>
#include <ctime>
#include <string>

namespace {

// The decimal number of a field (leading blanks and a sign allowed, stops at the
// first non-digit, no digits give 0); saturates instead of overflowing.
long long field_number(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v > 100000000 ? v : v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

// The text between `from` and the next `sep` (to the end when sep is 0); npos for a
// missing separator.
std::string_view cut(std::string_view s, std::size_t& from, char sep) {
    if (from == std::string_view::npos || from > s.size()) {
        from = std::string_view::npos;
        return {};
    }
    std::size_t end = sep ? s.find(sep, from) : s.size();
    if (end == std::string_view::npos) {
        from = std::string_view::npos;
        return {};
    }
    std::string_view f = s.substr(from, end - from);
    from = end + 1;
    return f;
}

// The local time of the fields as a time value. A local time the clock skips that day
// (set forward over it) is counted with the offset before the change, the moment the
// daemon runs such a schedule; `skipped` tells the caller.
std::int64_t convert(std::tm tm, bool* skipped = nullptr) {
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const int hour = tm.tm_hour, minute = tm.tm_min;
    std::tm wall = tm;  // the wanted local time counted as if it were UTC
    const std::int64_t wanted = static_cast<std::int64_t>(timegm(&wall));
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return 0;
    const bool gap = tm.tm_hour != hour || tm.tm_min != minute;
    if (skipped) *skipped = gap;
    if (gap) {
        // No clock change moves by more than a few hours: a day before, the old offset held.
        std::tm before{};
        const std::time_t bt = static_cast<std::time_t>(wanted - 86400);
        if (!localtime_r(&bt, &before)) return 0;
        t = static_cast<std::time_t>(wanted - before.tm_gmtoff);
    }
    if (t <= 0 || t > INT32_MAX) return 0;
    return t;
}

bool local(std::int64_t now, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(now);
    return localtime_r(&t, &out) != nullptr;
}

bool time_fields(std::string_view hm, std::tm& tm) {
    std::size_t at = 0;
    std::string_view h = cut(hm, at, ':');
    if (at == std::string_view::npos) return false;
    std::string_view m = hm.substr(at);
    long long hour = field_number(h), minute = field_number(m);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    return true;
}

}  // namespace

std::int64_t check_datetime(std::string_view text, std::int64_t now) {
    std::tm tm{};
    if (!local(now, tm)) return 0;
    text = text.substr(0, 50);
    std::size_t at = 0;
    long long day = field_number(cut(text, at, '.'));
    if (at == std::string_view::npos) return 0;
    long long month = field_number(cut(text, at, '.'));
    if (at == std::string_view::npos) return 0;
    long long year = field_number(cut(text, at, ' '));
    if (at == std::string_view::npos) return 0;
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 0) return 0;
    if (year >= 256) year -= 1900;
    if (year < 70 || year > 138) return 0;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_year = static_cast<int>(year);
    if (!time_fields(text.substr(at), tm)) return 0;
    std::int64_t v = convert(tm);
    return v < now ? 0 : v;
}

std::int64_t check_time(std::string_view text, std::int64_t now) {
    std::tm tm{};
    if (!local(now, tm) || !time_fields(text.substr(0, 50), tm)) return 0;
    // Only the hour and minute count: a time today's clock skips is taken on the day
    // before, where it shows, so the schedule keeps the typed time.
    bool skipped = false;
    const std::int64_t v = convert(tm, &skipped);
    if (!skipped) return v;
    tm.tm_mday -= 1;
    return convert(tm);
}

// Time-zone helpers of the schedule tests (daemon and configuration program): a zone pinned for a scope and a local time
// as a time value (mktime with tm_isdst -1).
#pragma once
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

struct PinnedZone {
    explicit PinnedZone(const char* tz) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (had) before = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~PinnedZone() {
        if (had)
            setenv("TZ", before.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had;
    std::string before;
};

inline std::int64_t local_minute(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&tm));
}

// The settings of the statistics reader, read once from the environment at
// start-up; the queue's own settings (keys, the statistics directory) come
// from hitsSettings().
#pragma once

namespace gr {

struct StatsSettings {
    int graceMinutes;  // STATS_GRACE_MINUTES: a day stays open this long after the next midnight
                       // (10, 0 to 720)
    int addressCap;  // STATS_ADDRESS_CAP: hits counted from one address to one site a day (1000, 1
                     // to 4095); it also holds for a whole IPv6 /48
    long memoryLimit;  // STATS_MEMORY_LIMIT: bytes the open days may hold (1 GiB, 256 MiB to 1 TiB;
                       // a number with K, M or G after it counts those units); with details on,
                       // a quarter of it is theirs (detailShareOf)
    int hostDayCap;  // STATS_HOST_DAY_CAP: hits counted from one host to all sites a day (50000, 1
                     // to 2,000,000,000)
    int visitorTableMib;  // STATS_VISITOR_TABLE_MIB: size of the details' 30-day visitor table
                          // (256, 1 to 65536; rounded down to a power of two)
    bool details;         // STATS_DETAILS: count the details of each site's day (0 off, the
                          // default; 1 on)
    int keepDays;         // STATS_KEEP_DAYS: day and detail files kept this many days (90, 31 to
                          // 3650)
};

// The settings, read from the environment on first use; a value that is not
// a whole number within its range keeps the default (and is logged).
const StatsSettings& statsSettings();

}  // namespace gr

// The Russian wording of numbers and dates: plural forms, month names and
// the rating-time phrase. The texts are converted to KOI8-R
// at compile time.
#include "render/wording.h"

#include <cstdio>
#include <cstring>

#include "common/koi8.h"

namespace gr {

const char* const months[12] = {"января"_koi,   "февраля"_koi, "марта"_koi,  "апреля"_koi,
                                "мая"_koi,      "июня"_koi,    "июля"_koi,   "августа"_koi,
                                "сентября"_koi, "октября"_koi, "ноября"_koi, "декабря"_koi};

const char* const im_months[12] = {"январь"_koi,   "февраль"_koi, "март"_koi,   "апрель"_koi,
                                   "май"_koi,      "июнь"_koi,    "июль"_koi,   "август"_koi,
                                   "сентябрь"_koi, "октябрь"_koi, "ноябрь"_koi, "декабрь"_koi};

// May is "мая" here too: the genitive has three letters like the others.
const char* const short_months[12] = {"янв"_koi, "фев"_koi, "мар"_koi, "апр"_koi,
                                      "мая"_koi, "июн"_koi, "июл"_koi, "авг"_koi,
                                      "сен"_koi, "окт"_koi, "ноя"_koi, "дек"_koi};

namespace {

const char* monthFrom(const char* const table[12], int m) {
    return m >= 0 && m < 12 ? table[m] : "";
}

}  // namespace

int numeralCase(int n, char* dest, const char* one, const char* few, const char* many) {
    constexpr size_t kFormMax = 31;
    if (!dest) return 0;
    dest[0] = 0;
    if (!one || !few || !many) return 0;
    // C++ remainders keep the sign of n, so a negative number never reaches
    // the first two forms.
    int d = n % 100;
    int u = n % 10;
    const char* form = many;
    if (d >= 10 && d <= 19)
        form = many;
    else if (u == 1)
        form = one;
    else if (u >= 2 && u <= 4)
        form = few;
    size_t len = strnlen(form, kFormMax);
    memcpy(dest, form, len);
    dest[len] = 0;
    return 0;
}

int time2string(time_t t, char* dest, int capacity) {
    struct tm local;
    if (!localtime_r(&t, &local)) memset(&local, 0, sizeof local);
    const char* format = "<b>%d %s</b> в <b>%d:%02d</b>"_koi;
    if (!dest || capacity < 1)
        return snprintf(nullptr, 0, format, local.tm_mday, month(local.tm_mon), local.tm_hour,
                        local.tm_min);
    return snprintf(dest, static_cast<size_t>(capacity), format, local.tm_mday, month(local.tm_mon),
                    local.tm_hour, local.tm_min);
}

const char* month(int m) {
    return monthFrom(months, m);
}
const char* im_month(int m) {
    return monthFrom(im_months, m);
}
const char* short_month(int m) {
    return monthFrom(short_months, m);
}

}  // namespace gr

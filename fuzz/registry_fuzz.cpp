// The site registry's text through its parser, and every address in it
// through the normaliser. An accepted registry must keep its rules (ids
// ascending, in range and below the next id, texts within their limits) and
// read back the same after it is written out; a normalised address must be
// normalised already (a second pass changes nothing) and fit the pages file.
#include <string>

#include "common/calendar_days.h"
#include "fuzz/fuzz_target.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace gr::fuzz {
namespace {

void setUpRegistry() {}

void runRegistry(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Registry r;
    std::string why;
    if (!parseRegistry(text, &r, &why)) {
        check(!why.empty(), "a refusal without a reason");
        return;
    }
    check(r.nextId >= 1 && r.nextId <= kLastSiteId + 1, "next identifier out of range");
    for (size_t i = 0; i < r.sites.size(); ++i) {
        const RegisteredSite& s = r.sites[i];
        check(s.id >= 1 && s.id < r.nextId, "identifier out of range");
        check(i == 0 || r.sites[i - 1].id < s.id, "identifiers out of order");
        check(s.title.size() <= kSiteTextBytes, "title too long");
        check(addressWithoutScheme(s.url).size() <= kSiteTextBytes, "address too long");
        int32_t back = 0;
        check(parseDay(dayText(s.registered), &back) && back == s.registered,
              "date does not read back");
        std::string once, twice;
        if (normaliseAddress(s.url, &once, &why)) {
            check(normaliseAddress(once, &twice, &why) && twice == once,
                  "a normalised address changes again");
            check(addressWithoutScheme(once).size() <= kSiteTextBytes, "normalised too long");
        }
    }
    Registry back;
    check(parseRegistry(formatRegistry(r), &back, &why), "a written registry is refused");
    check(formatRegistry(back) == formatRegistry(r), "a written registry reads back otherwise");
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(registry, gr::fuzz::setUpRegistry, gr::fuzz::runRegistry)

// The code a member puts on its pages: the invisible image (one count a
// view) or, instead of it, the button, each with the site's number and the
// configured addresses of the counter and the catalogue.
#pragma once

#include <string>

#include "common/settings.h"

namespace gr {

enum class CounterCode {
    kImage,   // counter/snippet.html: what goes on every page
    kButton,  // counter/button.html: the alternative, never both on one page
};

// The snippet of `kind` for site `id`, UTF-8: the counter's address
// (settings.counterAddress) and the catalogue's (settings.serverAddress)
// put in for the example ones of the file.
std::string counterCode(CounterCode kind, int id, const Settings& settings);

// The address of site `id`'s statistics page on the catalogue.
std::string statPageAddress(int id, const Settings& settings);

}  // namespace gr

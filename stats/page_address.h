// The page address a hit is counted under among a site's distinct pages:
// the address a visitor would call the same page, so that anchors,
// campaign tags and spellings of the host do not make one page several.
//
//   - the fragment (from '#') is dropped: the browser never asks for it;
//   - the scheme and the host are compared in lower case;
//   - a leading "www." of the host is dropped, whichever way the site is
//     registered (the page check lets both through);
//   - query parameters that only carry a campaign are dropped: every
//     utm_* name, fbclid, gclid and yclid; the others keep their order, and
//     a query left empty loses its '?'.
// The path and the other parameters are kept as they are: two paths that
// differ in case may be two pages. Text without "://" keeps all but its
// fragment.
#pragma once

namespace gr {

// The address `url` is counted under (rules above), or null for null.
// Points into a buffer of this module, valid until the next call; an
// address longer than the buffer is cut at its end.
const char* pageAddress(const char* url);

}  // namespace gr

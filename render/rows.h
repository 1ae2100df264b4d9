// The rows of a rating page: the row template filled once per ranked site of
// the page, written straight into the page buffer by a row program compiled
// from the template once per page.
#pragma once

#include "rating/category_tree.h"

namespace gr {

// The names a row template may use, in the order of the row's value list.
enum RowField {
    kRowId,
    kRowHosts,
    kRowHits,
    kRowN,
    kRowNGrouped,
    kRowBg,
    kRowStat,
    kRowNew,
    kRowPageCount,
    kRowDHits,
    kRowDHosts,
    kRowPos,
    kRowCatLink,
    kRowTitle,
    kRowUrl,
    kRowScheme,
    kRowFields
};

// The names, by RowField. One array, so that every fill names them at the
// same addresses, which lets the engine keep the row template's plan.
extern const char* const kRowNames[kRowFields];

// Fills the row template once per site of ids with a record, into `out`
// (`size` bytes, terminated), and returns the length of the joined rows. A
// row that does not fit is cut, with the engine's log line, and so is every
// row after it that does not fit either. A row whose value list could not
// be made is left out and *noMemory (when given) is set.
int writeRows(const Category* current, char* out, int size, bool* noMemory);

}  // namespace gr

// The row writer of the rating pages as it was before its row program: the
// baseline of the page build benchmark and the reference that the rows'
// test compares the product's writer with, byte for byte.
#pragma once

#include "rating/category_tree.h"

namespace gr {

// Fills the row template once per site of the current request's ids into
// `out` (`size` bytes) by the former writer, and returns the length of the
// joined rows; its contract is that of writeRows in render/rows.h.
int writeRowsBefore(const Category* current, char* out, int size, bool* noMemory);

}  // namespace gr

// The body of one rating page: a row per ranked site of the requested page,
// filled from the row template, joined, and placed with the header, footer
// and navigation into the page template.
#pragma once

#include "rating/category_tree.h"

namespace gr {

// The joined rows of a page. A full row of the shipped templates takes 400
// to 650 bytes, so 150 of them need more than 64 KiB.
constexpr int kRowsBufferSize = 131072;

// The buffer the router hands to getFile: the rows plus the header, footer,
// navigation and the page template's own text.
constexpr int kPageBufferSize = 262144;

// The header and the footer are each built into a buffer of this size.
constexpr int kFrameBufferSize = 16384;

// Builds the page of the current request (category_id, rating_id, sort_id,
// ipage, ids, sites...) into `fullpage`, `max_size` bytes. Returns its length
// (the text is always terminated); 0 when the category is not in the tree or
// memory ran short while filling, and the router then answers 404.
int getFile(char* fullpage, int max_size);

// Fills the row template once per site of ids with a record, into the rows
// buffer, which it returns (valid until the next call); null when the buffer
// cannot be allocated. A row whose value list could not be made is left out
// and *noMemory (when given) is set. *length (when given) receives the
// length of the joined rows, 0 when there is no buffer.
const char* getRows(const Category* current, bool* noMemory = nullptr, int* length = nullptr);

}  // namespace gr

// Finding, creating and attaching the System V segments of the hit
// transport (the queue's ring and the shared hit counters).
#pragma once

namespace gr {

// Looks up the segment of `key`; when there is none, logs "Allocating shared
// memory 0x%X" and creates it with `size` bytes and `mode`. When another
// process creates it at the same moment, that one is used and `created` stays
// false, so that only the true creator initialises it. Returns the
// identifier, or -1 after logging "Cannot get shared memory 0x%X" (with the
// system error text when withErrorText is set).
int connectSegment(int key, long size, int mode, int withErrorText, bool* created);

// Attaches segment `id` for reading and writing and stores its real size in
// *size. Returns the address, or null after logging "cannot attach shared
// memory 0x%X".
char* attachSegment(int id, int key, long* size);

}  // namespace gr

// The banner library: the records and calls through which the page generator
// asks the advertising system for banner HTML. They have C linkage at global
// scope because a closed library built against these names links with them.
// This build's library reads its banners from the banner map conf/banners.
#pragma once

#include <cstddef>
#include <ctime>

extern "C" {

// The further callback handed to a vantor_proc; the library passes null.
typedef void (*vantor_subproc)(const char* text, void* pParam);

// The environment callback: answers the question `name` about `args` with a
// new string that the library takes over and releases, or null for no
// answer. `param` is the opaque pointer given with the callback.
typedef char* (*vantor_proc)(const char* name, const char* args, void* param, vantor_subproc proc,
                             void* pParam);

// The library's client record: one per process, zero-filled at start, then
// owned by the library. The program only passes its address.
struct vantor_client {
    char path[256];  // the banner map's path, terminated; empty before vantor_init
    char* map;       // the map's text as last read, NUL after lmap bytes; null when none
    int fmap;        // 1 while map holds a loaded map, else 0
    int lmap;        // bytes of map text
    time_t tmap;     // modification time of the file when it was last read, 0 when unseen
};

typedef char TMask[128];

struct userid {
    unsigned int uh;
    unsigned int ul;
};

struct TUCookie {
    userid uid;
};

struct ban_show {
    unsigned int id;
    unsigned int count;
};

struct index_struct {
    short user_rest_time;
    short start;
    short finish;
    time_t time;
};

struct TCCookie {
    ban_show banners[1024];
    index_struct index[256];
    unsigned short head;
    time_t time;
};

// The visitor description of one banner request, filled by fill_mask.
struct vantor_mask {
    TMask mask;       // the visitor's address as text, terminated
    unsigned int ip;  // the visitor's IPv4 address as a number (10.1.2.3 is 0x0A010203)
    userid user_id;
    unsigned int ver;
    TUCookie uniq;
    TCCookie count_cookie;
};

// Layout. The advertising system gives these records for its 32-bit build,
// where integers, pointers and time values all take 4 bytes. On this 64-bit
// build a pointer and a time_t take 8 bytes and are 8-byte aligned, so every
// field before the first of them keeps its offset and the rest move:
//   vantor_client  path 0, map 256 as given; fmap 264, lmap 268, tmap 272
//                  (given 260, 264, 268); size 280 (given 272).
//   index_struct   the shorts at 0, 2, 4 and time at 8 as given; size 16
//                  (given 12): padding after time rounds it to its alignment.
//   TCCookie       banners 0, index 8192 as given; head 12288, time 12296
//                  (given 11264, 11268); size 12304 (given 11272).
//   vantor_mask    mask 0, ip 128, user_id 132, ver 140, uniq 144 and
//                  count_cookie 152 as given; size 12456 (given 11424).
//   ban_show, userid and TUCookie are 8 bytes, as given.
// The field order and types are the system's; only the widths differ.
static_assert(sizeof(void*) == 8 && sizeof(time_t) == 8, "the layout below is for 64-bit builds");
static_assert(offsetof(vantor_client, path) == 0 && offsetof(vantor_client, map) == 256);
static_assert(offsetof(vantor_client, fmap) == 264 && offsetof(vantor_client, lmap) == 268);
static_assert(offsetof(vantor_client, tmap) == 272 && sizeof(vantor_client) == 280);
static_assert(sizeof(ban_show) == 8 && sizeof(userid) == 8 && sizeof(TUCookie) == 8);
static_assert(offsetof(index_struct, start) == 2 && offsetof(index_struct, finish) == 4);
static_assert(offsetof(index_struct, time) == 8 && sizeof(index_struct) == 16);
static_assert(offsetof(TCCookie, banners) == 0 && offsetof(TCCookie, index) == 8192);
static_assert(offsetof(TCCookie, head) == 12288 && offsetof(TCCookie, time) == 12296);
static_assert(sizeof(TCCookie) == 12304);
static_assert(offsetof(vantor_mask, mask) == 0 && offsetof(vantor_mask, ip) == 128);
static_assert(offsetof(vantor_mask, user_id) == 132 && offsetof(vantor_mask, ver) == 140);
static_assert(offsetof(vantor_mask, uniq) == 144 && offsetof(vantor_mask, count_cookie) == 152);
static_assert(sizeof(vantor_mask) == 12456);

// The library's own request record; the program never builds one.
struct vantor_get_param {
    vantor_proc proc;
    void* param;
    vantor_mask* mask;
    vantor_client* clnt;
    char random[10];
};

// Points `clnt` at conf/banners in the home directory and reads the map,
// releasing any map read before. Returns 1 when a map was read, 0 after
// logging why not (a missing or unreadable file, a path that does not fit);
// the record is usable either way and later calls answer "no banner".
int vantor_init(vantor_client* clnt);

// Reads the map again when the file's modification time differs from the
// one last read, or when `force` is non-zero; a file that has gone is
// dropped. Logs only when it reads or drops a map, never when nothing
// changed. Returns 1 when the map was read anew, 0 otherwise.
int vantor_remap(vantor_client* clnt, int force);

// Clears `mask` and fills it for the current visitor, asking `proc` (with
// `param`) for the "ENV" value "REMOTE_ADDR". Returns 1 when an address was
// given, 0 otherwise (the mask is then all zero).
int fill_mask(vantor_mask* mask, vantor_client* clnt, vantor_proc proc, void* param);

// Writes the HTML of banner `id` of `slot` into `result` (`max_size` bytes),
// cut to max_size - 1 bytes and terminated; id 0 takes the slot's first
// banner. Returns 1 when the map holds that banner, 0 when it does not or no
// map is loaded (`result` is then untouched). `mask`, `proc` and `param` are
// accepted for the advertising system's selection rules; this map has none.
int get_banner(unsigned int slot, unsigned int id, vantor_mask* mask, vantor_client* clnt,
               char* result, int max_size, vantor_proc proc, void* param);

// The library's allocator: a zero-filled block of `size` bytes or null; a
// failure is logged with `file` and `line`, the caller's position. Callbacks
// allocate their answers with it; the library releases them with
// kesto_my_free. (Answers copied with strdup are released with free.)
void* kesto_my_malloc(size_t size, const char* file, int line);

// Releases a block of kesto_my_malloc; null is ignored.
void kesto_my_free(void* block);

}  // extern "C"

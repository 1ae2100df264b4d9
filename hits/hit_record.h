// Hit records: the Hit of one counted visit, its packed serialised form, the
// batching of serialised hits into blocks of the hit queue (about 128 KiB a
// block, so the queue's semaphores and copies are paid once per batch), and
// the printing of a host's IPv4 addresses.
#pragma once

#include <cstdint>
#include <ctime>

#include "hits/queue.h"

namespace gr {

// A host's two IPv4 addresses in 64 bits; see HostSep for its halves. An
// address is an int whose most significant byte is the first dotted number.
using Host = int64_t;

struct HostSep {
    int ip_aux;  // second address, 0 when none (the low half of a Host)
    int ip;      // the host's address (the high half)
};

struct HostSep_OLD {  // an older view of a Host's 8 bytes
    int ip;
    int proxy_ip;
};

struct ProxyInfo {
    int uni_real;
    int uni_proxy;
    int uni_aux;
    int proxy;
    Host cheater;
};

// One hit. The codes describe the visitor's browser and screen; they are
// carried unchanged.
struct Hit {
    int id;                // identifier of the counted site
    Host host;             // addresses the hit came from
    unsigned int visitor;  // visitor number
    time_t hittime;        // time of the hit; carried as 32 bits
    const char* url;       // address of the counted page, may be null
    const char* referer;   // referring address, may be null
    short browser;         // browser code
    unsigned char os;      // codes
    unsigned char resolution;
    unsigned char depth;
    unsigned char java;
    unsigned char javascript;
    unsigned char cookie;
    char type;  // not carried through the queue
    char kind;  // not carried through the queue
};

constexpr int kHitBatchSize = 131072;  // a batch, and the reader's buffer for one block
constexpr int kHitBatchSlack = 280;    // a batch with less room left is handed over
constexpr int kHitMaxString = 120;     // url and referer are cut to this many bytes
constexpr int kHitMaxRecord = 274;     // 32 fixed bytes and two cut strings with their 0
constexpr uint16_t kHitMagic = 0x5678;

// An IPv6 visitor's address as the counter folds it into the 32 bits of a
// host (counter/counter_request.h, hostAddress): the top four bits 1111 (the
// block 240.0.0.0/4, which no IPv4 visitor comes from), 20 bits for its /48
// and the 8 bits that pick its /56 inside that /48. So the hosts of one /48
// share the top 24 bits, and a /48 can never have more than 256 hosts.
constexpr uint32_t kIpv6HostBlock = 0xF0000000u;
constexpr uint32_t kIpv6NetworkMask = 0xFFFFFF00u;
constexpr bool isIpv6Host(uint32_t ip) {
    return (ip & kIpv6HostBlock) == kIpv6HostBlock;
}

// The halves of a Host.
int hostIp(Host host);
int hostIpAux(Host host);
Host makeHost(int ip, int ip_aux);

// Writes the serialised form of `hit` to `out` (at least kHitMaxRecord bytes)
// and returns its length, 32 to 274 bytes.
int serializeHit(const Hit* hit, char* out);

// Appends the hit to this process's batch and hands the batch to the queue
// when less than 280 bytes remain free. Returns 1, or on a hand-over the
// result of putInQueue (the batch is dropped either way); 0 when the batch
// cannot be allocated.
char putHit(Queue* queue, const Hit* hit);

// Hands over the hits waiting in a partly filled batch, as a writer must
// before it exits or after a quiet time. Returns 1 when nothing waits, else
// the result of putInQueue (the batch is emptied either way).
char flushHits(Queue* queue);

// The next hit: from the current block, or from a new block of the queue
// (waiting for one) once that is used up. Null after a logged line when no
// block came, or when a bad magic or a damaged record cost the rest of the
// block. The record is overwritten by the next call; its url and referer
// point into the block and stay valid until a call takes a new block.
Hit* getHit(Queue* queue);

// Drops the write and read batches' contents, as at process start; for a
// process that changes its role and for tests.
void resetHits();

// True when the block getHit took last still holds undecoded bytes, so that
// the next getHit returns without waiting for the queue.
bool hitsPending();

// The address in dotted form, in one of two buffers used in turn: valid until
// the second following call. "" when the buffers cannot be allocated.
char* ip2string(int ip);

// The host's address, or "ip-ip_aux" when it has a second one; in a buffer of
// its own valid until the next call (the single-address form comes from
// ip2string). "" when the buffer cannot be allocated.
char* host2string(const Host* h);

}  // namespace gr

namespace gr {

// getHit with a time limit for the wait for a new block: the next hit, or
// null. Null with *timedOut set when no block came within `milliseconds` (or
// a signal came); null with it clear when getHit gave null (see there). A hit
// still in the current block is returned at once.
Hit* getHitWithin(Queue* queue, int milliseconds, bool* timedOut);

}  // namespace gr

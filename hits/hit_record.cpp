// Serialising hits into batches for the hit queue and decoding them again.
// The decoder trusts no byte of a block: a record that does not begin with
// the magic or would run past the block costs the rest of that block only.
#include "hits/hit_record.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "hits/queue_files.h"

namespace gr {
namespace {

// Serialised record layout (little-endian, no gaps):
//   0  2  magic 0x5678        22  1  url length Lu (-1: none)
//   2  4  id                  23  Lu+1  url bytes and a 0, when Lu >= 0
//   6  4  host, low (ip_aux)  ..  1  referer length Lr, then Lr+1 bytes likewise
//  10  4  host, high (ip)     ..  2  browser; then 1 each: os, resolution,
//  14  4  visitor                    depth, java, javascript, cookie
//  18  4  hittime
constexpr int kFixedHead = 22;  // magic to hittime
constexpr int kFixedTail = 8;   // browser to cookie

char* writeBatch = nullptr;  // the batch being filled, allocated at the first putHit
int writePos = 0;

char* readBatch = nullptr;  // the block being decoded, allocated at the first getHit
int readPos = 0;
int readEnd = 0;
Hit* decoded = nullptr;  // the one record getHit fills and returns

char* ipBuffers[2] = {nullptr, nullptr};
int ipTurn = 0;
char* hostBuffer = nullptr;
char emptyText[1] = {0};

template <typename T>
char* put(char* p, T v) {
    memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

template <typename T>
T get(const char* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

char* putString(char* p, const char* s) {
    if (!s) return put<int8_t>(p, -1);
    int length = static_cast<int>(strnlen(s, kHitMaxString));
    p = put<int8_t>(p, static_cast<int8_t>(length));
    memcpy(p, s, length);
    p[length] = 0;
    return p + length + 1;
}

// Decodes one string field at readPos; false when it would run past the block.
bool getString(const char** out) {
    if (readEnd - readPos < 1) return false;
    int length = get<int8_t>(readBatch + readPos);
    readPos += 1;
    if (length < 0) {
        *out = nullptr;
        return true;
    }
    if (readEnd - readPos < length + 1) return false;
    // The 0 byte belongs to the record; set it so a damaged one still ends here.
    readBatch[readPos + length] = 0;
    *out = readBatch + readPos;
    readPos += length + 1;
    return true;
}

// Takes the next block from the queue into the read batch; false after the
// logged line when none came.
bool takeBlock(Queue* queue) {
    memset(readBatch, 0, kHitBatchSize);
    int length = getFromQueue(queue, readBatch, kHitBatchSize);
    if (length == 0) return message(0, 0, "cannot get hit");
    if (MemoryQueue == 1)
        message(1, 0, "getting %d bytes from memory queue", length);
    else
        message(1, 0, "getting %d bytes from queue #%d", length, readQueueNumber());
    readPos = 0;
    readEnd = length;
    return true;
}

// A record that would run past the end of its block: the block was cut or
// damaged, so nothing after this point in it can be trusted.
Hit* cutRecord(int recordStart) {
    message(0, 0, "hit record runs past the end of its block at offset %d", recordStart);
    readPos = readEnd;
    return nullptr;
}

}  // namespace

int hostIp(Host host) {
    return static_cast<int>(static_cast<uint64_t>(host) >> 32);
}

int hostIpAux(Host host) {
    return static_cast<int>(static_cast<uint32_t>(host));
}

Host makeHost(int ip, int ip_aux) {
    return static_cast<Host>((static_cast<uint64_t>(static_cast<uint32_t>(ip)) << 32) |
                             static_cast<uint32_t>(ip_aux));
}

int serializeHit(const Hit* hit, char* out) {
    char* p = put<uint16_t>(out, kHitMagic);
    p = put<int32_t>(p, hit->id);
    p = put<int32_t>(p, hostIpAux(hit->host));
    p = put<int32_t>(p, hostIp(hit->host));
    p = put<uint32_t>(p, hit->visitor);
    p = put<uint32_t>(p, static_cast<uint32_t>(hit->hittime));
    p = putString(p, hit->url);
    p = putString(p, hit->referer);
    p = put<int16_t>(p, hit->browser);
    p = put<uint8_t>(p, hit->os);
    p = put<uint8_t>(p, hit->resolution);
    p = put<uint8_t>(p, hit->depth);
    p = put<uint8_t>(p, hit->java);
    p = put<uint8_t>(p, hit->javascript);
    p = put<uint8_t>(p, hit->cookie);
    return static_cast<int>(p - out);
}

char putHit(Queue* queue, const Hit* hit) {
    if (!writeBatch) {
        writeBatch = static_cast<char*>(GR_MALLOC(kHitBatchSize));
        if (!writeBatch) return 0;
        writePos = 0;
    }
    writePos += serializeHit(hit, writeBatch + writePos);
    // A record is at most 274 bytes, so the next one always fits.
    if (kHitBatchSize - writePos < kHitBatchSlack) return flushHits(queue);
    return 1;
}

char flushHits(Queue* queue) {
    if (!writeBatch || writePos == 0) return 1;
    message(1, 0, "flushing %d bytes to queue", writePos);
    char result = putInQueue(queue, writeBatch, writePos);
    memset(writeBatch, 0, kHitBatchSize);
    writePos = 0;
    return result;
}

Hit* getHit(Queue* queue) {
    if (!readBatch) {
        readBatch = static_cast<char*>(GR_MALLOC(kHitBatchSize));
        decoded = static_cast<Hit*>(GR_MALLOC(sizeof(Hit)));
        if (!readBatch || !decoded) {
            GR_FREE(readBatch);
            GR_FREE(decoded);
            readBatch = nullptr;
            decoded = nullptr;
            return nullptr;
        }
        readPos = readEnd = 0;
    }
    if (readPos >= readEnd && !takeBlock(queue)) return nullptr;
    int recordStart = readPos;
    if (readEnd - readPos < 2) return cutRecord(recordStart);
    uint16_t magic = get<uint16_t>(readBatch + readPos);
    readPos += 2;
    if (magic != kHitMagic) {
        message(0, 0, "bad request magic (%d) at offset %d", static_cast<int16_t>(magic), readPos);
        readPos = readEnd;
        return nullptr;
    }
    if (readEnd - readPos < kFixedHead - 2) return cutRecord(recordStart);
    Hit* h = decoded;
    const char* p = readBatch + readPos;
    h->id = get<int32_t>(p);
    h->host = makeHost(get<int32_t>(p + 8), get<int32_t>(p + 4));
    h->visitor = get<uint32_t>(p + 12);
    // Read as unsigned so that times after 2038 survive the 32-bit field.
    h->hittime = static_cast<time_t>(get<uint32_t>(p + 16));
    readPos += kFixedHead - 2;
    if (!getString(&h->url) || !getString(&h->referer) || readEnd - readPos < kFixedTail)
        return cutRecord(recordStart);
    p = readBatch + readPos;
    h->browser = get<int16_t>(p);
    h->os = get<uint8_t>(p + 2);
    h->resolution = get<uint8_t>(p + 3);
    h->depth = get<uint8_t>(p + 4);
    h->java = get<uint8_t>(p + 5);
    h->javascript = get<uint8_t>(p + 6);
    h->cookie = get<uint8_t>(p + 7);
    readPos += kFixedTail;
    return h;
}

void resetHits() {
    writePos = 0;
    readPos = readEnd = 0;
}

bool hitsPending() {
    return readBatch && readPos < readEnd;
}

char* ip2string(int ip) {
    if (!ipBuffers[0]) {
        ipBuffers[0] = static_cast<char*>(GR_MALLOC(16));
        ipBuffers[1] = static_cast<char*>(GR_MALLOC(16));
        if (!ipBuffers[0] || !ipBuffers[1]) {
            GR_FREE(ipBuffers[0]);
            GR_FREE(ipBuffers[1]);
            ipBuffers[0] = ipBuffers[1] = nullptr;
            return emptyText;
        }
    }
    char* buf = ipBuffers[ipTurn];
    ipTurn ^= 1;
    uint32_t a = static_cast<uint32_t>(ip);
    snprintf(buf, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buf;
}

char* host2string(const Host* h) {
    if (hostIpAux(*h) == 0) return ip2string(hostIp(*h));
    if (!hostBuffer) {
        hostBuffer = static_cast<char*>(GR_MALLOC(32));
        if (!hostBuffer) return emptyText;
    }
    char* ip = ip2string(hostIp(*h));
    // Without its two buffers ip2string gives "": the pair would read as a
    // lone second address.
    if (!*ip) return emptyText;
    char* aux = ip2string(hostIpAux(*h));
    snprintf(hostBuffer, 32, "%s-%s", ip, aux);
    return hostBuffer;
}

}  // namespace gr

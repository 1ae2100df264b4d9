// File utilities. Whole-file reads and writes go through libfcgi's stdio
// replacement, which behaves as plain stdio outside a FastCGI server.
#include "common/files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

#include "common/fcgi.h"
#include "common/log.h"
#include "common/memory.h"

namespace gr {

// Answers questions about files through stat, reads and writes whole files, and creates directory
// paths. fileSizeKb and readFile take their size from fileSize, while makedir asks exists about
// each level. Sizes are ints, and the functions that only query treat a null name like a file that
// cannot be found.
int fileSize(const char* filename) {
    struct stat st;
    if (!filename || stat(filename, &st) != 0) return kNoFileSize;
    return static_cast<int>(st.st_size);
}

int fileSizeKb(const char* filename) {
    int size = fileSize(filename);
    if (size < 0) return -1;
    // Rounds to the nearest kilobyte: 511 bytes give 0, 512 give 1. The wider type keeps the
    // addition from overflowing near the int limit.
    return static_cast<int>((static_cast<long long>(size) + 512) / 1024);
}

time_t fileTime(const char* filename) {
    struct stat st;
    if (!filename || stat(filename, &st) != 0) {
        message(0, 1, "cannot stat '%s'", filename ? filename : "");
        return 0;
    }
    return st.st_mtime;
}

// Directories count too, which makedir relies on.
char exists(const char* filename) {
    struct stat st;
    return filename && stat(filename, &st) == 0 ? 1 : 0;
}

// The buffer passes to the caller and has one extra byte for a terminating zero, so text can be
// used as a string. *size is set even when null is returned.
char* readFile(const char* fileName, int* size) {
    FCGI_FILE* stream = FCGI_fopen(fileName, "r");
    int length = fileSize(fileName);
    if (size) *size = length;
    if (length < 0) {
        if (stream) FCGI_fclose(stream);
        return nullptr;
    }
    if (!stream) return reinterpret_cast<char*>(message(0, 1, "cannot open %s", fileName));
    char* buffer = static_cast<char*>(GR_MALLOC(static_cast<size_t>(length) + 1));
    if (!buffer) {
        FCGI_fclose(stream);
        return nullptr;
    }
    // A file that shrank since the size was taken leaves zero bytes at the end.
    size_t got = FCGI_fread(buffer, 1, length, stream);
    (void)got;
    buffer[length] = 0;
    FCGI_fclose(stream);
    return buffer;
}

// Opening with "w" empties the file first, so after a failed write the old contents are gone. A
// size of 0 leaves an empty file and succeeds.
char writeFile(const char* fileName, const char* file, int size) {
    FCGI_FILE* stream = FCGI_fopen(fileName, "w");
    if (!stream) return message(0, 1, "cannot open %s", fileName);
    char result = 1;
    size_t written = size > 0 ? FCGI_fwrite(const_cast<char*>(file), 1, size, stream) : 0;
    if (static_cast<int>(written) < size) {
        message(0, 0, "cannot write to %s. Disk full?", fileName);
        result = 0;
    }
    // Buffered bytes only reach the disk on close, so a failed close is a failed write.
    if (FCGI_fclose(stream) != 0 && result) {
        message(0, 0, "cannot write to %s. Disk full?", fileName);
        result = 0;
    }
    return result;
}

// Creates the missing levels from the top: for a/b/c it tries a, a/b, then a/b/c. dir must be
// writable, since a trailing slash is cut off during the work.
char makedir(char* dir) {
    if (!dir || !*dir) return 0;
    size_t length = strlen(dir);
    bool trailing = dir[length - 1] == '/' && length > 1;
    if (trailing) dir[length - 1] = 0;
    char result = 1;
    if (!exists(dir)) {
        char path[1024];
        // The loop adds a slash after the last piece too, so a full path of 1023 characters needs
        // 1025 bytes here.
        char prefix[1024 + 2];
        strncpy(path, dir, sizeof path - 1);
        path[sizeof path - 1] = 0;
        prefix[0] = 0;
        size_t used = 0;
        char* rest = path;
        while (result && rest) {
            char* slash = strchr(rest, '/');
            if (slash) *slash = 0;
            size_t n = strlen(rest);
            memcpy(prefix + used, rest, n);
            used += n;
            prefix[used] = 0;
            // A leading slash gives an empty first piece: there is nothing to create yet, but the
            // slash added below keeps the path absolute.
            if (used > 0 && !exists(prefix)) {
                message(1, 0, "Creating directory %s", prefix);
                if (mkdir(prefix, 0777) != 0)
                    result = message(0, 1, "cannot make directory %s", prefix);
            }
            prefix[used++] = '/';
            prefix[used] = 0;
            rest = slash ? slash + 1 : nullptr;
        }
    }
    // A failed mkdir ends the loop through result instead of returning, so the caller's text is
    // restored then too.
    if (trailing) dir[length - 1] = '/';
    return result;
}

}  // namespace gr

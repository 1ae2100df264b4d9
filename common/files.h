// File utilities shared by the modules: size, time and existence of a path,
// reading and writing whole files through libfcgi's stdio replacement, and
// creating a directory with its missing parents.
#pragma once

#include <ctime>

namespace gr {

constexpr int kNoFileSize = -2048;  // fileSize of a path that cannot be examined

// Size in bytes following symbolic links; kNoFileSize when it cannot be examined.
int fileSize(const char* filename);

// (fileSize + 512) / 1024, the size rounded to whole KiB; -1 when it cannot be examined.
int fileSizeKb(const char* filename);

// Last modification time; 0 after logging "cannot stat '%s'".
time_t fileTime(const char* filename);

// 1 when the path can be examined, else 0.
char exists(const char* filename);

// The whole file in a new buffer followed by a 0 byte, or null. Stores the
// size in *size when size is not null (kNoFileSize for a missing file, which
// is not logged). The caller releases the buffer with GR_FREE.
char* readFile(const char* fileName, int* size);

// Writes `size` bytes as the whole new content of the file; 1 on success, 0
// after logging "cannot open %s" or "cannot write to %s. Disk full?".
char writeFile(const char* fileName, const char* file, int size);

// Creates `dir` and every missing parent (mode 0777 less the umask). A
// trailing "/" is allowed and left in place. 1 when the directory exists at
// the end, else 0 after logging "cannot make directory %s".
char makedir(char* dir);

}  // namespace gr

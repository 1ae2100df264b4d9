// libfcgi's stdio layer for the files that talk to the client. Without
// NO_FCGI_DEFINES, <fcgi_stdio.h> turns printf, FILE, stdin, fopen and the
// rest of stdio into macros for the whole file that includes it, which breaks
// the C++ standard headers included after it and sends every file of the
// home through FastCGI streams. Here the client's streams are called by
// their own names (FCGI_printf, FCGI_fwrite, FCGI_FILE) and every other stdio
// call stays the C library's. Include this, never <fcgi_stdio.h>.
#pragma once

#ifndef NO_FCGI_DEFINES
#define NO_FCGI_DEFINES
#endif
#include <fcgi_stdio.h>

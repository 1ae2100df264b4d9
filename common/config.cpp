// Storage of the message log's two settings.
#include "common/config.h"

namespace gr {

int verboseLevel = 1;
// The counter service's log is the default; the generator's start-up replaces it.
const char* errorLog = "logs/counterd.log";

}  // namespace gr

#include "platform/kivo_core/version.h"

namespace kivo_core {

// KIVO_VERSION is the project's version, given to this file alone by the build.
const char* server_version() { return KIVO_VERSION; }

}  // namespace kivo_core

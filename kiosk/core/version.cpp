/*
 * Defines both values from macros the build supplies.
 */
#include "version.h"

namespace tamsel {

const char kVersion[] = TAMSEL_VERSION;
const char kUpdatePublicKeyBase64[] = TAMSEL_UPDATE_PUBLIC_KEY;

}  // namespace tamsel

#include "cloud.h"

namespace tamsel {

// The dashboard exchange is not wired in yet: the loop has nothing to deliver or fetch.
void syncLoop(App&) {}

}  // namespace tamsel

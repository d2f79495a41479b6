// Exchange with the vendor's dashboard.
#pragma once

#include "app.h"

namespace tamsel {

// The dashboard sync loop, run on a task of its own from start-up for the whole process.
void syncLoop(App& app);

}  // namespace tamsel

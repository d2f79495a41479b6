#include "browser.h"

namespace tamsel {

// No browser is started yet: the screen is opened by hand at the page URL.
void runBrowser(App&, const std::string&) {}

}  // namespace tamsel

// Opens an address in the user's default browser.
#pragma once

#include <string>

namespace corvane::launcher {

// Failures are not reported. Needs the QApplication; call on its thread.
void open_in_browser(const std::string& url);

}  // namespace corvane::launcher

// Opens an address in the user's default browser through the desktop's own facility.
#include "launcher/browser.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace corvane::launcher {

void open_in_browser(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

}  // namespace corvane::launcher

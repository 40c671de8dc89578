// Desktop start-up: second-instance check, the window, the server thread and the waiter.
#include <QApplication>
#include <QEvent>
#include <QMetaObject>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/browser.hpp"
#include "launcher/modes.hpp"
#include "launcher/readiness.hpp"
#include "launcher/window.hpp"
#include "server/save_queue.hpp"
#include "server/server_runner.hpp"
#include "util/log.hpp"

namespace corvane::launcher {

namespace {

// The write in progress (or waiting) finishes; nothing else needs saving, and the server's
// clean-up must not run: end then.
[[noreturn]] void quit_app(LauncherWindow* window, server::SaveQueue* saves) {
  if (window != nullptr) window->hide();
  if (saves != nullptr) saves->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

#if defined(__APPLE__)
// A click on the Dock icon activates the application: bring the window back.
class ReopenFilter : public QObject {
 public:
  explicit ReopenFilter(LauncherWindow* window) : QObject(window), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ApplicationActivate && !window_->isVisible()) window_->show_window();
    return QObject::eventFilter(watched, event);
  }

 private:
  LauncherWindow* window_;
};
#endif

}  // namespace

int show_running_instance(int& argc, char** argv, int port) {
  QApplication qapp(argc, argv);
  if (!server_is_running(port)) return 1;
  refresh_obs_quietly(obs::default_obs_refresh_settings(port));
  open_in_browser(app_url(port));
  return 0;
}

int run_desktop(int& argc, char** argv, server::Application& app) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Corvane ZERA");
  QApplication::setQuitOnLastWindowClosed(false);  // closing only hides the window

  const int configured_port = app.config().port;
  if (server_is_running(configured_port)) {
    // Another instance serves: bring OBS up to date and show its page.
    refresh_obs_quietly(obs::default_obs_refresh_settings(configured_port));
    open_in_browser(app_url(configured_port));
    return 0;
  }

  LauncherWindow* window = nullptr;
  // Lives until the process ends.
  window = new LauncherWindow(app_url(configured_port), overlay_url(configured_port),
                              [&window, &app] { quit_app(window, app.save_queue()); });
#if defined(__APPLE__)
  qapp.installEventFilter(new ReopenFilter(window));
#endif
  window->show();

  // SIGINT and SIGTERM end the program as Quit does, on the server's thread.
  auto* signals = new boost::asio::signal_set(app.io(), SIGINT, SIGTERM);
  // (The window belongs to the GUI thread: it is not touched from here.)
  signals->async_wait([&app](const boost::system::error_code& ec, int) {
    if (!ec) quit_app(nullptr, app.save_queue());
  });

  // Lives until the process ends, like the server thread that uses it.
  auto* runner = new server::ServerRunner(app);
  int port = configured_port;
  try {
    port = runner->bind(static_cast<unsigned short>(configured_port));
    std::thread([runner] { runner->run(); }).detach();
  } catch (const std::exception& e) {
    util::app_log().error("Could not start the server on 127.0.0.1:" + std::to_string(configured_port) + ": " +
                          e.what());
  }

  std::thread([window, port] {
    const std::string url = app_url(port);
    ReadinessWait wait;
    wait.probe = [port] { return server_is_running(port); };
    wait.refresh_obs = [port] { return refresh_obs_quietly(obs::default_obs_refresh_settings(port)); };
    wait.post_status = [window](const std::string& text) {
      QMetaObject::invokeMethod(
          window, [window, status = QString::fromStdString(text)] { window->set_status(status); },
          Qt::QueuedConnection);
    };
    wait.open_control_page = [window, url] {
      QMetaObject::invokeMethod(window, [url] { open_in_browser(url); }, Qt::QueuedConnection);
    };
    wait_until_ready(wait);
  }).detach();

  QApplication::exec();  // returns on the application's own Quit command (macOS)
  quit_app(window, app.save_queue());
}

}  // namespace corvane::launcher

// The launcher's small status window with its buttons and menu.
#pragma once

#include <QMainWindow>
#include <QString>

#include <functional>
#include <string>

class QLabel;

namespace corvane::launcher {

class LauncherWindow : public QMainWindow {
 public:
  LauncherWindow(std::string app_url, std::string overlay_url, std::function<void()> quit);

  // The one widget that changes after start; main thread only.
  void set_status(const QString& text);
  void show_window();
  void hide_window();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* status_ = nullptr;
};

}  // namespace corvane::launcher

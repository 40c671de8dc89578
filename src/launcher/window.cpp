// The launcher's small status window with its buttons and menu.
#include "launcher/window.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "launcher/browser.hpp"
#include "launcher/readiness.hpp"

namespace corvane::launcher {

namespace {

// Builds the fixed-size status window out of styled labels and buttons and connects them to the
// browser and to the caller's quit callback. The constructor does all the layout and keeps a
// pointer to the status label alone, which set_status changes later. Closing the window only hides
// or minimises it, so leaving the program goes through the quit button or the menu entry.
const char* const kFamily = "Helvetica Neue";

// The label has no parent yet: the layout it is added to hands it to a widget, which then deletes
// it. Its background matches the panel's, so no box shows around the text.
QLabel* make_label(const QString& text, const char* colour, int points, bool bold) {
  auto* label = new QLabel(text);
  QFont font(kFamily, points, bold ? QFont::Bold : QFont::Normal);
  label->setFont(font);
  label->setStyleSheet(QString("color: %1; background: #12131d;").arg(colour));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// `pressed` is the background while the mouse button is held down. Both colours are filled in by
// one arg() call, %1 first. As with make_label, the caller must put the result in a layout.
QPushButton* make_button(const QString& text, const char* background, const char* pressed) {
  auto* button = new QPushButton(text);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(QFont(kFamily, 12, QFont::Bold));
  button->setStyleSheet(QString("QPushButton { background: %1; color: #ffffff; border: none; padding: 10px 18px; }"
                                "QPushButton:pressed { background: %2; color: #ffffff; }")
                            .arg(background, pressed));
  return button;
}

}  // namespace

LauncherWindow::LauncherWindow(std::string app_url, std::string overlay_url, std::function<void()> quit) {
  setWindowTitle("Corvane ZERA");

  auto* root = new QWidget;
  root->setObjectName("root");
  // The #root selector keeps this style from spreading to the child widgets.
  root->setStyleSheet("#root { background: #0a0b12; }");
  // The menu bar (inside the window except on macOS) comes on top of the 570 by 285 content.
  root->setFixedSize(570, 285);
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(18, 18, 18, 18);

  auto* panel = new QWidget;
  panel->setObjectName("panel");
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setStyleSheet("#panel { background: #12131d; }");
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(28, 24, 28, 24);
  // No automatic spacing, so the addSpacing() calls below are the exact gaps.
  column->setSpacing(0);

  column->addWidget(make_label("Corvane  ZERA", "#a978ff", 15, true));
  column->addSpacing(13);
  column->addWidget(make_label("Track recognition is running", "#ffffff", 20, true));
  column->addSpacing(4);
  // status_ does not own the label; it stays valid as long as the window's widgets do.
  status_ = make_label(QString::fromUtf8("Starting the local control page\u2026"), "#a5a7b5", 12, false);
  column->addWidget(status_);
  column->addSpacing(20);

  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  auto* open_page = make_button("Open control page", "#8258ff", "#9d79ff");
  auto* preview = make_button("Preview overlay", "#252737", "#34374b");
  auto* quit_button = make_button("Quit", "#252737", "#34374b");
  row->addWidget(open_page);
  row->addSpacing(10);
  row->addWidget(preview);
  // Takes up the spare width and so pushes Quit to the right edge.
  row->addStretch(1);
  row->addWidget(quit_button);
  column->addLayout(row);

  column->addSpacing(21);
  column->addWidget(make_label(is_macos ? "You can close this window. Click the Dock icon to reopen it."
                                        : "Keep this window open or minimised while you stream.",
                               "#737686", 10, false));
  column->addStretch(1);

  setCentralWidget(root);

  // Shared by the button and the menu entry. The addresses are captured by copy, since the
  // constructor's parameters are gone when a click comes.
  auto open_app = [app_url] { open_in_browser(app_url); };
  connect(open_page, &QPushButton::clicked, this, open_app);
  connect(preview, &QPushButton::clicked, this, [overlay_url] { open_in_browser(overlay_url); });
  connect(quit_button, &QPushButton::clicked, this, quit);

  QMenu* menu = menuBar()->addMenu("Corvane ZERA");
  menu->setTearOffEnabled(false);
  menu->addAction("Open control page", this, open_app);
  menu->addSeparator();
  QAction* quit_action = menu->addAction("Quit Corvane ZERA", this, quit);
  // On macOS this role makes Qt move the entry to the application menu.
  quit_action->setMenuRole(QAction::QuitRole);

  // Comes last because the size hint has to include both the menu bar and the fixed content.
  setFixedSize(sizeHint());
}

void LauncherWindow::set_status(const QString& text) { status_->setText(text); }

// showNormal() undoes hiding as well as minimising; the other two calls bring the window to the
// front and ask for focus.
void LauncherWindow::show_window() {
  showNormal();
  raise();
  activateWindow();
}

void LauncherWindow::hide_window() {
  if (is_macos) {
    hide();  // the Dock icon brings it back
  } else {
    showMinimized();
  }
}

// Ignoring the event stops Qt from closing the window, so it can be shown again later.
void LauncherWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide_window();
}

}  // namespace corvane::launcher

// What the operator window and the settings dialog share: waiting for slow work
// while the windows keep painting, the font, the visual style and the picture.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <QFont>
#include <QPixmap>
#include <QString>

class QApplication;

namespace vendas {

// Processes paint, timer and posted events (but not the operator's input, which
// waits in its queue) until `done` returns true. Called on the GUI thread.
void waitWhileRepainting(const std::function<bool()>& done);

// Runs `work` on a helper thread while the GUI thread waits in waitWhileRepainting,
// then returns its result, or rethrows its exception, on the calling thread. The
// windows use it for the database connection and the control-value reads, so a
// slow database never freezes the painting; the order of effects and messages is
// the same as if the work ran on the GUI thread.
void runBlockingVoid(std::function<void()> work);

template <class F>
auto runBlocking(F&& work) -> decltype(work()) {
  using R = decltype(work());
  if constexpr (std::is_void_v<R>) {
    runBlockingVoid(std::forward<F>(work));
  } else {
    std::optional<R> result;
    runBlockingVoid([&] { result.emplace(work()); });
    return std::move(*result);
  }
}

// True on a helper thread of runBlocking while its work runs.
bool isBlockingWorkerThread();

// While it lives the application shows the busy cursor, so the operator sees that a
// command is working while the GUI thread waits (message boxes shown meanwhile get
// the normal arrow, see Messages.h). Nests.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// The windows' font: Tahoma 8 pt (11 pixels high); where Tahoma is not installed,
// the closest installed sans-serif (DejaVu Sans Condensed, then DejaVu Sans).
QFont windowFont(bool bold = false);

// The "Turquoise Gray" look: the Fusion style with turquoise accents on grey.
QString turquoiseGrayStyleSheet();
void applyTurquoiseGray(QApplication& app);

// What the application object gets before any window: the program's name, its
// icon (which windows without a parent show, message boxes included), the visual
// style, and Qt's own texts (standard buttons such as "Sim"/"Não", the file
// dialog) in Brazilian Portuguese whatever the machine's locale. Returns false
// when Qt's Portuguese translations are not installed; Qt's texts then stay English.
bool setUpApplication(QApplication& app);

// The main window's picture: grey gear wheels on a transparent ground.
QPixmap gearWheelsPicture(int width, int height);

}  // namespace vendas

#include "gui/Messages.h"

#include <atomic>
#include <cstdio>

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QSpacerItem>
#include <QThread>

#include "gui/WindowSupport.h"

namespace vendas {

namespace {

// ---------------------------------------------------------------------------
// The default sink: a QMessageBox.

// Makes the box wide enough for its whole caption in the title bar, beside the
// title bar's icon and buttons (a short text would otherwise give a box narrower
// than its caption, which the title bar then cuts).
void fitCaption(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  QFont titleFont = box.font();
  titleFont.setBold(true);
  const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarExtra;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                grid->columnCount());
}

class QMessageBoxSink : public MessageSink {
 public:
  MessageAnswer show(QWidget* parent, const Message& message) override {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(message.caption));
    // Without a parent the box is a window of its own: it shows the program's icon.
    if (!parent) box.setWindowIcon(QApplication::windowIcon());
    box.setText(QString::fromStdString(message.text));
    switch (message.icon) {
      case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
      case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
      case MessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
      case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
      case MessageIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    fitCaption(box);
    if (message.buttons == MessageButtons::YesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      return box.exec() == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MessageAnswer::Ok;
  }
};

QMessageBoxSink defaultSink;
std::atomic<MessageSink*> currentSink{nullptr};

}  // namespace

MessageSink& messageSink() {
  MessageSink* sink = currentSink.load();
  return sink ? *sink : defaultSink;
}

MessageSink* installMessageSink(MessageSink* sink) { return currentSink.exchange(sink); }

std::string applicationTitle() { return QGuiApplication::applicationDisplayName().toStdString(); }

namespace {

// Shows a message through the sink. A busy cursor (a command at work) gives way to
// the normal arrow while the operator reads and answers.
MessageAnswer present(QWidget* parent, const Message& message) {
  const bool busy = QApplication::overrideCursor() != nullptr;
  if (busy) QApplication::setOverrideCursor(Qt::ArrowCursor);
  struct Restore {
    bool busy;
    ~Restore() {
      if (busy) QApplication::restoreOverrideCursor();
    }
  } restore{busy};
  return messageSink().show(parent, message);
}

}  // namespace

void showPlainMessage(QWidget* parent, const std::string& text) {
  present(parent, Message{applicationTitle(), text, MessageIcon::None, MessageButtons::Ok});
}

MessageAnswer showMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                             MessageIcon icon, MessageButtons buttons) {
  return present(parent, Message{caption, text, icon, buttons});
}

void showErrorReport(QWidget* parent, const std::string& text) {
  present(parent, Message{applicationTitle(), text, MessageIcon::Error, MessageButtons::Ok});
}

std::string currentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void runHandler(QWidget* parent, const std::function<void()>& handler) noexcept {
  try {
    handler();
  } catch (...) {
    const std::string text = currentErrorText();
    try {
      showErrorReport(parent && parent->isVisible() ? parent : nullptr, text);
    } catch (...) {
      std::fprintf(stderr, "servidor-vendas: an error could not be shown: %s\n", text.c_str());
    }
  }
}

void showPlainMessageFromAnyThread(const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    showPlainMessage(nullptr, text);
    return;
  }
  // A helper thread of runBlocking: the GUI thread is waiting for it and processes
  // posted calls, so the message shows now and the work goes on after it is closed.
  // Any other thread must not block on the GUI thread, which may be busy or ending.
  // Runs as a posted event on the GUI thread: nothing may escape it.
  auto call = [text] { runHandler(nullptr, [&text] { showPlainMessage(nullptr, text); }); };
  if (isBlockingWorkerThread())
    QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
  else
    QMetaObject::invokeMethod(app, call, Qt::QueuedConnection);
}

}  // namespace vendas

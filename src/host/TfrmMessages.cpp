/*
 * Shows the program's messages through one replaceable sink, a QMessageBox unless another is
 * installed. The show functions build a Message and hand it to whatever messageSink returns at
 * that moment. runHandler uses the same path to report an exception from a window's handler, and
 * showPlainMessageFromAnyThread first moves the call to the GUI thread, where Qt widgets must be
 * used.
 */
#include "host/TfrmMessages.h"

#include <atomic>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "host/Log.h"
#include "host/TfrmSupport.h"

namespace vendas {

namespace {

// ---------------------------------------------------------------------------
// The default sink: a QMessageBox.

class QMessageBoxSink : public MessageSink {
 public:
  MessageAnswer show(QWidget* parent, const Message& message) override {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(message.caption));
    box.setText(QString::fromStdString(message.text));
    switch (message.icon) {
      case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
      case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
      case MessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
      case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
      case MessageIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    if (message.buttons == MessageButtons::YesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      // Closing the box without choosing counts as No, since anything but Yes does.
      return box.exec() == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MessageAnswer::Ok;
  }
};

// Can exist before QApplication does, because the box is created only in show.
QMessageBoxSink defaultSink;
std::atomic<MessageSink*> currentSink{nullptr};

}  // namespace

MessageSink& messageSink() {
  MessageSink* sink = currentSink.load();
  return sink ? *sink : defaultSink;
}

// Gives back the sink that was installed, or null for the default, so a caller can restore it. The
// sink is not owned and must outlive its installation.
MessageSink* installMessageSink(MessageSink* sink) { return currentSink.exchange(sink); }

std::string applicationTitle() { return QGuiApplication::applicationDisplayName().toStdString(); }

void showPlainMessage(QWidget* parent, const std::string& text) {
  messageSink().show(parent, Message{applicationTitle(), text, MessageIcon::None, MessageButtons::Ok});
}

MessageAnswer showMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                             MessageIcon icon, MessageButtons buttons) {
  return messageSink().show(parent, Message{caption, text, icon, buttons});
}

void showErrorReport(QWidget* parent, const std::string& text) {
  messageSink().show(parent, Message{applicationTitle(), text, MessageIcon::Error, MessageButtons::Ok});
}

// Call it only inside a catch block: the bare throw rethrows the current exception, and with none
// it ends the program.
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
      // A hidden window is not used as parent; the box then stands alone.
      showErrorReport(parent && parent->isVisible() ? parent : nullptr, text);
    } catch (...) {
      log::error("window: an error could not be shown: " + text);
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
  auto call = [text] { showPlainMessage(nullptr, text); };
  // The blocking call would deadlock on the GUI thread itself, which the early return rules out.
  // The text is captured by value because the queued call runs after this function may have
  // returned.
  if (isBlockingWorkerThread())
    QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
  else
    QMetaObject::invokeMethod(app, call, Qt::QueuedConnection);
}

}  // namespace vendas

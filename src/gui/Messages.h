// The one way the windows show a modal message.
//
// Every message box and plain message dialog of the operator window and of the
// connection settings dialog goes through the current MessageSink. The default
// sink shows a QMessageBox; tests install their own to see each message and to
// answer the questions.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace vendas {

enum class MessageIcon { None, Information, Warning, Error, Question };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

struct Message {
  std::string caption;  // the title of the message window
  std::string text;
  MessageIcon icon = MessageIcon::None;
  MessageButtons buttons = MessageButtons::Ok;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Shows the message modally and returns the operator's answer.
  // Called on the GUI thread only.
  virtual MessageAnswer show(QWidget* parent, const Message& message) = 0;
};

// The room a title bar takes beside its caption (icon, buttons, margins), in pixels:
// message boxes are at least their caption's width plus this.
constexpr int kTitleBarExtra = 120;

// The sink in use.
MessageSink& messageSink();
// Makes `sink` the sink in use (nullptr: the QMessageBox one); returns the previous
// one, or nullptr when that was the default.
MessageSink* installMessageSink(MessageSink* sink);

// The caption of plain messages and error reports: the application's display name.
std::string applicationTitle();

// A plain message dialog: the text, an OK button, no icon.
void showPlainMessage(QWidget* parent, const std::string& text);
// A message box with its own caption, icon and buttons.
MessageAnswer showMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                             MessageIcon icon, MessageButtons buttons = MessageButtons::Ok);
// The windows' default error report: the error's text with the error icon.
void showErrorReport(QWidget* parent, const std::string& text);

// The text of the error being handled; call inside a catch block.
std::string currentErrorText();

// Runs a window's event handler (a click, a menu command, a show or close event).
// Whatever error escapes it goes to the default error report, over `parent` when
// that is visible, so no exception ever leaves into Qt's event handling, which
// cannot carry one. Never throws: if even the report fails, the error is logged.
void runHandler(QWidget* parent, const std::function<void()>& handler) noexcept;

// A plain message that may come from any thread (the database module's reports).
// From a helper thread of runBlocking it waits until the operator closes the
// message; from any other thread it is queued to the GUI thread.
void showPlainMessageFromAnyThread(const std::string& text);

}  // namespace vendas

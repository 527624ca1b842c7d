// The operator window against a real demo database, a real listener on loopback
// and a stand-in echo service on loopback.
#include <QAction>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include "data/SwitchFile.h"
#include "host/HttpListener.h"
#include "host/Log.h"
#include "host/ServerRuntime.h"
#include "host/TWebModule1.h"
#include "host/WindowTestSupport.h"

using namespace vendas;
using windowtest::WindowTest;

namespace {

const char kEchoReply[] = "<html><head><title>Current IP Check</title></head><body>Current IP Address: "
                          "203.0.113.7</body></html>\r\n";

// ---------------------------------------------------------------------------
// The form as designed

TEST_F(WindowTest, FormHasItsControlsCaptionsAndMenus) {
  TfrmServer& w = makeWindow();
  EXPECT_EQ(w.windowTitle(), "Morvantela Sistemas - Servidor Datasnap (Vendas Externas)");
  EXPECT_EQ(w.clientArea()->size(), QSize(530, 191));
  EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "the window is not resizable";
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(w.clientArea()->palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(w.font().pixelSize(), 11);

  struct Control {
    QWidget* widget;
    QWidget* parent;
    QRect geometry;  // width/height 0: size not fixed by the form (auto-sized labels)
    QString caption;
    bool visible;
    bool enabled;
    bool bold;
  };
  auto text = [](QWidget* c) {
    if (auto* l = qobject_cast<QLabel*>(c)) return l->text();
    if (auto* b = qobject_cast<QPushButton*>(c)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(c)) return g->title();
    return QString();
  };
  QWidget* client = w.clientArea();
  QWidget* group = w.GroupBox1;
  const Control controls[] = {
      {w.Image1, client, {8, 16, 152, 148}, "", true, true, false},
      {w.GroupBox1, client, {166, 10, 353, 156}, "Status", true, true, false},
      {w.Label2, group, {16, 25, 0, 0}, "IP Servidor", true, true, true},
      {w.lblIPServer, group, {16, 43, 0, 0}, "000.000.000", true, true, false},
      {w.Label3, group, {16, 62, 0, 0}, "DDNS", false, true, true},
      {w.lblDDNS, group, {16, 79, 0, 0}, "____.____.__", false, true, false},
      {w.Label4, group, {16, 103, 0, 0}, "IP Proxy", false, true, true},
      {w.lblProxy, group, {16, 122, 0, 0}, "000.000.0.0", false, true, false},
      {w.Label5, group, {136, 25, 0, 0}, "Porta", true, true, true},
      {w.lblPorta, group, {136, 44, 0, 0}, "0000", true, true, false},
      {w.ButtonStart, group, {245, 24, 84, 25}, "Iniciar", true, true, false},
      {w.ButtonStop, group, {245, 55, 84, 25}, "Parar", true, false, false},
      {w.btnReiniciar, group, {245, 86, 84, 25}, "Reiniciar", true, false, false},
      {w.btnFechar, group, {245, 117, 84, 25}, "Fechar ", true, true, false},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.widget->objectName().toStdString());
    EXPECT_EQ(c.widget->parentWidget(), c.parent);
    EXPECT_EQ(c.widget->pos(), c.geometry.topLeft());
    if (c.geometry.width() > 0) EXPECT_EQ(c.widget->size(), c.geometry.size());
    EXPECT_EQ(text(c.widget), c.caption);
    EXPECT_EQ(c.widget->isVisibleTo(&w), c.visible);
    EXPECT_EQ(c.widget->isEnabled(), c.enabled);
    EXPECT_EQ(c.widget->font().bold(), c.bold);
  }
  EXPECT_FALSE(w.Image1->pixmap().isNull());
  EXPECT_FALSE(w.EditPort->isVisibleTo(&w));
  EXPECT_FALSE(w.Label1->isVisibleTo(&w));
  EXPECT_EQ(w.Label1->text(), "Port");
  EXPECT_FALSE(w.edtClipBoard->isVisibleTo(&w));
  EXPECT_EQ(w.edtClipBoard->text(), "edtClipBoard");
  EXPECT_EQ(w.EditPort->text(), QString::number(port)) << "the installation's port (8080 by default)";
  EXPECT_TRUE(w.StatusBar1->isVisibleTo(&w));
  EXPECT_EQ(w.StatusBar1->geometry().bottom(), 190);

  // Tab order inside the group.
  EXPECT_EQ(w.ButtonStart->nextInFocusChain(), w.ButtonStop);
  EXPECT_EQ(w.ButtonStop->nextInFocusChain(), w.btnReiniciar);
  EXPECT_EQ(w.btnReiniciar->nextInFocusChain(), w.btnFechar);

  // The main menu, captions exactly (trailing blanks included).
  std::vector<std::pair<QString, std::vector<QString>>> menus;
  for (QAction* top : w.menuBar()->actions()) {
    std::vector<QString> items;
    for (QAction* item : top->menu()->actions()) items.push_back(item->text());
    menus.push_back({top->text(), items});
  }
  const std::vector<std::pair<QString, std::vector<QString>>> expected = {
      {"Arquivo", {"Configurar Conexão", "Sair"}},
      {"Editar", {"Copiar IP Servidor", "Copiar DDNS Servidor"}},
      {"Ferramentas", {"Abrir Browser ", "Ativar Clientes Por Vendedor", "Desativar Clientes por Vendedor"}},
  };
  EXPECT_EQ(menus, expected);
  EXPECT_TRUE(sink.messages.empty());
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(WindowTest, StartupWithReachableDatabaseIsStopped) {
  TfrmServer& w = makeWindow();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(arrangement(), stopped());
  EXPECT_TRUE(runtime->database().connected());
  ASSERT_NE(w.server(), nullptr) << "the HTTP server component is created";
  EXPECT_FALSE(w.server()->active());
  EXPECT_FALSE(windowtest::serves(port));
  EXPECT_EQ(w.lblIPServer->text(), "000.000.000");
  EXPECT_EQ(w.lblPorta->text(), "0000");
}

// The database cannot be reached at start-up, for two causes.
class UnreachableAtStartup : public WindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  UnreachableAtStartup() { withDatabase = std::string(GetParam()) != "no database file"; }
};

TEST_P(UnreachableAtStartup, WindowOpensBlockedWithEmptyLabels) {
  if (withDatabase) {
    // The connection file names a Firebird server where nothing listens.
    testsupport::writeFile(root.file("Conexão.ini"),
                           "[VORLA]\r\nServer=127.0.0.1/" + std::to_string(testsupport::freePort()) + "\r\n");
  }
  const std::string logFile = root.file("logs/servidor-vendas.log");
  ASSERT_EQ(log::openFile(logFile), "");
  TfrmServer& w = makeWindow();
  log::closeFile();
  ASSERT_EQ(sink.messages.size(), 2u);
  const Message& error = sink.messages[0];
  EXPECT_FALSE(error.text.empty()) << "the error's own text comes first";
  EXPECT_NE(testsupport::readFile(logFile).find(" error cannot connect to the database: " + error.text.substr(0, 40)),
            std::string::npos)
      << "the operator's log file has the reason too";
  EXPECT_EQ(error.caption, applicationTitle());
  EXPECT_EQ(error.icon, MessageIcon::None);
  EXPECT_EQ(error.buttons, MessageButtons::Ok);
  const Message& box = sink.messages[1];
  EXPECT_EQ(box.text, "Banco de dados não configurado!");
  EXPECT_EQ(box.caption, "Conexão");
  EXPECT_EQ(box.icon, MessageIcon::Warning);
  EXPECT_EQ(box.buttons, MessageButtons::Ok);

  EXPECT_EQ(arrangement(), blocked());
  EXPECT_EQ(w.server(), nullptr);
  for (QLabel* l : {w.lblIPServer, w.lblDDNS, w.lblProxy, w.lblPorta}) EXPECT_EQ(l->text(), "");

  // Opening the browser refuses with its own message and opens nothing.
  sink.messages.clear();
  w.AbrirBrowser1->trigger();
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].text, "Banco de dados não configurado.");
  EXPECT_EQ(sink.messages[0].caption, "Conexão");
  EXPECT_EQ(sink.messages[0].icon, MessageIcon::Warning);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(windowtest::serves(port));

  // "Fechar " ends the program at once.
  w.btnFechar->click();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(sink.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Causes, UnreachableAtStartup,
                         ::testing::Values("no database file", "no database server"));

TEST_F(WindowTest, SettingsSavedAfterFailedStartupEnableStartWhichCreatesTheServer) {
  std::filesystem::remove(database);
  TfrmServer& w = makeWindow();
  ASSERT_EQ(w.server(), nullptr);
  testsupport::makeDemoRoot(root.path());  // the database is back
  w.ButtonStart->setEnabled(true);         // what the settings dialog's Save does
  sink.messages.clear();
  w.ButtonStart->click();
  EXPECT_TRUE(sink.messages.empty());
  ASSERT_NE(w.server(), nullptr);
  EXPECT_TRUE(w.server()->active());
  EXPECT_EQ(arrangement(), running());
  EXPECT_TRUE(windowtest::serves(port));
}

// ---------------------------------------------------------------------------
// Start, Stop, Restart

TEST_F(WindowTest, StartServesRequestsStopEndsThemAndStartAgainServes) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(arrangement(), running());
  EXPECT_EQ(w.lblIPServer->text(), "203.0.113.7");
  EXPECT_EQ(w.lblDDNS->text(), "vendas.ventorax.ddns.net");
  EXPECT_EQ(w.lblProxy->text(), "10.0.0.254");
  EXPECT_EQ(w.lblPorta->text(), "8080") << "the control value is only shown";
  EXPECT_EQ(echo.requests, 1);
  EXPECT_TRUE(windowtest::serves(port)) << "the listener binds the port of EditPort, not PORTA";

  w.ButtonStop->click();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(arrangement(), stopped());
  EXPECT_FALSE(windowtest::serves(port));
  EXPECT_TRUE(runtime->database().connected()) << "the database connection stays open after Stop";

  w.ButtonStart->click();
  EXPECT_EQ(arrangement(), running());
  EXPECT_TRUE(windowtest::serves(port));
  EXPECT_EQ(echo.requests, 2) << "every Start looks the address up again";
}

TEST_F(WindowTest, ControlValueReadFailureIsReportedPerCodeAndStartGoesOn) {
  testsupport::isql(database, "DROP TABLE G_CTRL;");  // the reads will fail
  TfrmServer& w = makeWindow();
  ASSERT_TRUE(sink.messages.empty());
  w.ButtonStart->click();
  // One report per code read; the labels get empty text; Start still succeeds.
  EXPECT_EQ(sink.texts(), std::vector<std::string>(3, "Erro ao Conectar banco de dados"));
  EXPECT_EQ(w.lblIPServer->text(), "203.0.113.7");
  for (QLabel* l : {w.lblDDNS, w.lblProxy, w.lblPorta}) EXPECT_EQ(l->text(), "");
  EXPECT_EQ(arrangement(), running());
  EXPECT_TRUE(windowtest::serves(port));
}

// The public-address lookup fails while the database is fine: the address label
// says so, the log warns, and Start goes on to serve. A stand-in for a network
// without internet: a refused port, a name that cannot resolve, a server that
// accepts and never answers, and HTTP answers that are not the address.
struct LookupFailure {
  const char* name;
  std::function<std::string(windowtest::EchoStub&)> arrange;  // the echo address to use ("" : the stub's)
  const char* reason = "";  // what the warning must say, when it matters
};

void PrintTo(const LookupFailure& c, std::ostream* os) { *os << c.name; }

class StartLookupFails : public WindowTest, public ::testing::WithParamInterface<LookupFailure> {
 protected:
  void TearDown() override {
    log::closeFile();
    WindowTest::TearDown();
  }
};

TEST_P(StartLookupFails, LabelSaysSoLogWarnsAndStartServes) {
  const LookupFailure& c = GetParam();
  if (const std::string url = c.arrange(echo); !url.empty()) settings.echoUrl = url;
  settings.echoTimeoutMs = 500;
  const std::string logFile = root.file("logs/servidor-vendas.log");
  ASSERT_EQ(log::openFile(logFile), "");
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  EXPECT_TRUE(sink.messages.empty()) << (sink.messages.empty() ? "" : sink.messages[0].text);
  EXPECT_EQ(arrangement(), running());
  EXPECT_EQ(w.lblIPServer->text(), QString::fromUtf8(kAddressUnknown));
  EXPECT_EQ(w.lblDDNS->text(), "vendas.ventorax.ddns.net") << "the control values are read all the same";
  ASSERT_TRUE(windowtest::serves(port));

  // The warning names the echo service; the request line carries its level word
  // (request lines are written in batches: flushed here rather than waited for).
  log::flush();
  const std::string log = testsupport::readFile(logFile);
  EXPECT_NE(log.find(" warning the public address is unknown (" + settings.echoUrl + "): " + c.reason),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" info 127.0.0.1 GET /datasnap/rest/TServerMethods1/EchoString/* 200 "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Erro ao conectar"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartLookupFails,
    ::testing::Values(
        LookupFailure{"Refused",
                      [](windowtest::EchoStub&) {
                        return "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/";
                      }},
        LookupFailure{"NameNotFound", [](windowtest::EchoStub&) { return std::string("http://echo.invalid/"); }},
        LookupFailure{"NeverAnswers",
                      [](windowtest::EchoStub& e) {
                        e.hang = true;
                        return std::string();
                      }},
        LookupFailure{"NotFound",
                      [](windowtest::EchoStub& e) {
                        e.respond("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno!");
                        return std::string();
                      }},
        LookupFailure{"AnswerTooLarge",
                      [](windowtest::EchoStub& e) {
                        // Starts like the address, then goes on for a megabyte.
                        std::string body = "Current IP Address: 203.0.113.7</body></html>";
                        body.resize(1024 * 1024, ' ');
                        e.respond("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                        return std::string();
                      },
                      "the answer is larger than 65536 bytes"},
        LookupFailure{"Redirect",
                      [](windowtest::EchoStub& e) {
                        e.respond("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
                        return std::string();
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// Start shows the busy cursor while it waits (here for an echo service that never
// answers), gives the arrow back for its messages, and leaves no cursor behind.
TEST_F(WindowTest, StartShowsTheBusyCursorWhileItWorks) {
  settings.echoTimeoutMs = 300;
  TfrmServer& w = makeWindow();
  std::vector<std::optional<Qt::CursorShape>> during;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const QCursor* cursor = QApplication::overrideCursor();
    during.push_back(cursor ? std::optional<Qt::CursorShape>(cursor->shape()) : std::nullopt);
  });
  poll.start(20);

  echo.hang = true;
  w.ButtonStart->click();
  ASSERT_EQ(arrangement(), running());
  ASSERT_FALSE(during.empty()) << "the wait processes timers";
  EXPECT_EQ(during.front(), Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // A failed Start gives the arrow back before its messages.
  w.ButtonStop->click();
  std::filesystem::rename(database, database + ".away");
  w.ButtonStart->click();
  poll.stop();
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.cursors, (std::vector<std::optional<Qt::CursorShape>>{std::nullopt, std::nullopt}))
      << "the busy cursor is gone before the failure messages";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  {
    BusyCursor busy;
    showPlainMessage(nullptr, "x");
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_EQ(sink.cursors.back(), Qt::ArrowCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, RestartWithTheDatabaseGoneEndsBlockedAndNotListening) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  ASSERT_EQ(arrangement(), running());
  std::filesystem::rename(database, database + ".away");
  w.btnReiniciar->click();
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_FALSE(sink.messages[0].text.empty());
  EXPECT_EQ(sink.messages[1].text, "Erro ao conectar ao banco de dados, verifique as configurações.");
  EXPECT_EQ(arrangement(), blocked());
  EXPECT_FALSE(w.server()->active());
  EXPECT_FALSE(windowtest::serves(port));
}

TEST_F(WindowTest, ListenerActivationFailureIsReportedWithButtonsAlreadyRunning) {
  // Something else holds the port.
  HttpListener other([](const HttpRequest&) { return HttpResponse{}; });
  ListenerOptions options;
  options.port = port;
  other.activate(options);
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].icon, MessageIcon::Error) << "the window's default error report";
  EXPECT_NE(sink.messages[0].text.find(std::to_string(port)), std::string::npos) << sink.messages[0].text;
  EXPECT_EQ(arrangement(), running());
  EXPECT_FALSE(w.server()->active());
  // Stop deactivates nothing and returns to stopped.
  w.ButtonStop->click();
  EXPECT_EQ(arrangement(), stopped());
}

TEST_F(WindowTest, StartWhileRunningWithStartEnabledKeepsListening) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  w.ButtonStart->setEnabled(true);  // the settings dialog saved meanwhile
  w.ButtonStart->click();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(arrangement(), blocked()) << "all four flags inverted once more";
  EXPECT_TRUE(w.server()->active());
  EXPECT_TRUE(windowtest::serves(port));
}

// ---------------------------------------------------------------------------
// Close

TEST_F(WindowTest, CloseWhileRunningAsksAndStopsOnlyOnYes) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  ASSERT_EQ(arrangement(), running());
  EXPECT_FALSE(w.btnFechar->isEnabled());

  // "Sair" behaves like "Fechar ": running, so it asks.
  sink.answers = {MessageAnswer::No};
  w.Sair1->trigger();
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].text, "Servidor esta em operação, deseja finalizar ?");
  EXPECT_EQ(sink.messages[0].caption, "Finalizar");
  EXPECT_EQ(sink.messages[0].icon, MessageIcon::Question);
  EXPECT_EQ(sink.messages[0].buttons, MessageButtons::YesNo);
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(arrangement(), running());
  EXPECT_TRUE(windowtest::serves(port));

  sink.answers = {MessageAnswer::Yes};
  w.btnFecharClick();
  EXPECT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(arrangement(), stopped()) << "Stop ran before the end";
  EXPECT_FALSE(windowtest::serves(port));
}

// The message boxes the operator sees: Qt's buttons in Portuguese whatever the
// locale, the program's icon on a box without a parent, room for the whole caption.
TEST_F(WindowTest, MessageBoxesArePortugueseWithTheProgramsIconAndWholeCaption) {
  ASSERT_TRUE(windowtest::translationsLoaded());
  TfrmServer& w = makeWindow();
  struct Seen {
    QString title;
    QStringList buttons;
    qint64 icon = 0;
    int width = 0;
    int titleWidth = 0;
  };
  // Shows one real box, records it when it is up and presses its last button.
  auto showReal = [&](const std::function<MessageAnswer()>& show, Seen& seen) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      poll.stop();
      seen.title = box->windowTitle();
      for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
      seen.icon = box->windowIcon().cacheKey();
      seen.width = box->width();
      QFont bold = box->font();
      bold.setBold(true);
      seen.titleWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
      box->buttons().back()->click();
    });
    poll.start(10);
    MessageSink* recording = installMessageSink(nullptr);
    const MessageAnswer answer = show();
    installMessageSink(recording);
    return answer;
  };

  Seen question;
  const MessageAnswer answer = showReal(
      [&] {
        return showMessageBox(&w, "Servidor esta em operação, deseja finalizar ?", "Finalizar",
                              MessageIcon::Question, MessageButtons::YesNo);
      },
      question);
  EXPECT_EQ(question.title, "Finalizar");
  QStringList buttons = question.buttons;
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"&Não", "&Sim"}));
  EXPECT_NE(answer, MessageAnswer::Ok);

  Seen plain;
  showReal(
      [] {
        showPlainMessage(nullptr, "Teste efetuado com sucesso.");
        return MessageAnswer::Ok;
      },
      plain);
  EXPECT_EQ(plain.title, "Servidor Vendas");
  EXPECT_EQ(plain.buttons, QStringList{"OK"});
  EXPECT_EQ(plain.icon, QApplication::windowIcon().cacheKey()) << "a parentless box shows the program's icon";
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  for (const Seen* seen : {&question, &plain})
    EXPECT_GE(seen->width, seen->titleWidth + kTitleBarExtra) << seen->title.toStdString();

  // The file dialog speaks Portuguese too.
  QFileDialog files(nullptr, "x");
  files.setOption(QFileDialog::DontUseNativeDialog);
  files.setAcceptMode(QFileDialog::AcceptOpen);
  auto* box = files.findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  QStringList texts;
  for (QAbstractButton* b : box->buttons()) texts << b->text();
  EXPECT_TRUE(texts.contains("&Abrir") && texts.contains("Cancelar")) << texts.join('|').toStdString();
}

// A message posted from another thread runs as a Qt event: when showing it fails,
// the failure is reported and nothing escapes into the event loop.
TEST(WindowEvents, PostedMessageThatFailsIsReportedNotThrownIntoQt) {
  windowtest::app();
  struct FailsOnce : MessageSink {
    std::vector<Message> seen;
    MessageAnswer show(QWidget*, const Message& message) override {
      seen.push_back(message);
      if (seen.size() == 1) throw std::runtime_error("the box could not be made");
      return MessageAnswer::Ok;
    }
  } sink;
  MessageSink* previous = installMessageSink(&sink);
  std::thread([] { showPlainMessageFromAnyThread("Erro ao Conectar banco de dados"); }).join();
  QCoreApplication::processEvents();
  installMessageSink(previous);
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].text, "Erro ao Conectar banco de dados");
  EXPECT_EQ(sink.seen[1].text, "the box could not be made");
  EXPECT_EQ(sink.seen[1].icon, MessageIcon::Error);
}

TEST_F(WindowTest, TitleBarCloseEndsWithoutQuestionAndCloseWhenStoppedEndsAtOnce) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  w.close();
  EXPECT_EQ(terminated, 1);
  EXPECT_TRUE(sink.messages.empty());
  w.ButtonStop->click();
  w.btnFechar->click();
  EXPECT_EQ(terminated, 2);
  EXPECT_TRUE(sink.messages.empty());
}

// ---------------------------------------------------------------------------
// The address panel

TEST_F(WindowTest, GetIPTakesTheAddressFromTheReply) {
  TfrmServer& w = makeWindow();
  struct Row {
    std::string reply;
    QString address;
  };
  const Row rows[] = {
      {kEchoReply, "203.0.113.7"},
      {"Current IP Address: 198.51.100.200</body></html>\r\n", "198.51.100.200"},
      // No colon: the taken text starts at the second character.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "BCDEFGHIJ"},
      // 16 characters or fewer after the skipped one: empty.
      {"ip: 0123456789abcdef", ""},
      {"ip: 0123456789abcde", ""},
      {"ip: X0123456789abcdef", "X"},
      // Never more than 14 characters (30 taken, 16 removed).
      {"ip: 123456789012345678901234567890123456789012345", "12345678901234"},
      // Only the first colon counts; the character right after it is skipped.
      {"a:b:c 0123456789abcdef", ":c "},
      {"", ""},
      {"ends with a colon:", ""},
      // One character per byte without a declared character set.
      {"IP: \xE9" "0123456789abcdef", QString::fromUtf8("\xC3\xA9")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    echo.reply(r.reply);
    EXPECT_EQ(w.GetIP(), r.address);
  }
  echo.respond("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
               "Connection: close\r\n\r\nIP: \xC3\xA9" "0123456789abcdef");
  EXPECT_EQ(w.GetIP(), QString::fromUtf8("\xC3\xA9")) << "a declared UTF-8 reply is decoded as UTF-8";
  EXPECT_EQ(extractPublicAddress("x: 1.2.3.4</body></html>\r\n"), "1.2.3.4");
}

TEST_F(WindowTest, CopyCommandsPutTheLabelsOnTheClipboard) {
  TfrmServer& w = makeWindow();
  QClipboard* clipboard = QGuiApplication::clipboard();
  w.CopiarDDNSServidor1->trigger();
  EXPECT_EQ(clipboard->text(), "____.____.__") << "the placeholder before the first Start";
  w.CopiarIPServidor1->trigger();
  EXPECT_EQ(clipboard->text(), "000.000.000");
  w.ButtonStart->click();
  w.CopiarDDNSServidor1->trigger();
  EXPECT_EQ(clipboard->text(), "vendas.ventorax.ddns.net") << "copied although the label is hidden";
  w.CopiarIPServidor1->trigger();
  EXPECT_EQ(clipboard->text(), "203.0.113.7");
  EXPECT_EQ(w.edtClipBoard->text(), "203.0.113.7");
  EXPECT_TRUE(sink.messages.empty());
}

TEST_F(WindowTest, OpenBrowserStartsWhenStoppedAndOnlyOpensWhenRunning) {
  TfrmServer& w = makeWindow();
  const std::string page = "http://127.0.0.1:" + std::to_string(port);
  w.AbrirBrowser1->trigger();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(arrangement(), running()) << "the full Start ran first";
  EXPECT_EQ(w.lblIPServer->text(), "203.0.113.7");
  EXPECT_TRUE(windowtest::serves(port));
  EXPECT_EQ(opened, std::vector<std::string>{page});

  w.AbrirBrowser1->trigger();
  EXPECT_EQ(echo.requests, 1) << "while running it only opens the page";
  EXPECT_EQ(opened, (std::vector<std::string>{page, page}));
  EXPECT_TRUE(sink.messages.empty());
}

TEST_F(WindowTest, OpenBrowserOpensNothingWhenItsStartFails) {
  TfrmServer& w = makeWindow();
  std::filesystem::rename(database, database + ".away");
  w.AbrirBrowser1->trigger();
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[1].text, "Erro ao conectar ao banco de dados, verifique as configurações.");
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(windowtest::serves(port));
}

// ---------------------------------------------------------------------------
// The customer-visibility switch commands

TEST_F(WindowTest, SwitchCommandsWriteTheSwitchFile) {
  TfrmServer& w = makeWindow();
  const std::string file = root.file("CVENDEXT.INI");
  ASSERT_EQ(switchfile::path(settings.root), file);
  struct Row {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    QAction* command;
    std::string after;
  };
  const Row rows[] = {
      {"missing file is created", std::nullopt, w.AtivarClientesPorVendedor1, "CLIVENDEDOR=SIM\r\n"},
      {"other lines kept, switch appended", std::string("[GERAL]\nEMPRESA=1\r\n"), w.DesativarClientesporVendedor1,
       "[GERAL]\r\nEMPRESA=1\r\nCLIVENDEDOR=NAO\r\n"},
      {"every switch line replaced", std::string("CLIVENDEDOR=SIM\rX=1\nCLIVENDEDOR=NAO"),
       w.AtivarClientesPorVendedor1, "CLIVENDEDOR=SIM\r\nX=1\r\nCLIVENDEDOR=SIM\r\n"},
      {"a blank-led line is not a switch line", std::string(" CLIVENDEDOR=SIM\r\n"),
       w.DesativarClientesporVendedor1, " CLIVENDEDOR=SIM\r\nCLIVENDEDOR=NAO\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(file);
    if (r.before) testsupport::writeFile(file, *r.before);
    sink.messages.clear();
    r.command->trigger();
    EXPECT_EQ(testsupport::readFile(file), r.after);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Configurações Salvas com Sucesso...");
    EXPECT_EQ(sink.messages[0].caption, "Aviso do Sistema");
    EXPECT_EQ(sink.messages[0].icon, MessageIcon::Information);
  }
}

TEST_F(WindowTest, SwitchCommandThatCannotWriteShowsTheErrorAndNoSuccess) {
  // The database is not found under that root either: the window opens blocked,
  // which the switch commands do not depend on.
  settings.root = root.path() + "/missing-folder";
  TfrmServer& w = makeWindow();
  sink.messages.clear();
  w.AtivarClientesPorVendedor1->trigger();
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].icon, MessageIcon::Error);
  EXPECT_NE(sink.messages[0].text.find("CVENDEXT.INI"), std::string::npos) << sink.messages[0].text;
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/missing-folder"));
}

// ---------------------------------------------------------------------------
// The end of the program

// "/hold" leases a database slot and keeps it until the test lets it go, then runs
// a statement on it; everything else goes to the web request handler.
class WindowEndTest : public WindowTest {
 protected:
  WindowEndTest() {
    handler = [this](const HttpRequest& request) {
      if (request.target != "/hold") return runtime->webHandler().HandleRequest(request);
      Lease lease = runtime->database().lease();
      holding = true;
      while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Query& q = lease->fQRY_SQL;
      q.setSql("SELECT 1 FROM RDB$DATABASE");
      q.open();
      statementRan = true;
      HttpResponse ok;
      ok.body = "held";
      return ok;
    };
  }
  // Waits until the request holds its lease; false after 60 s (a generous bound:
  // a loaded machine may take seconds to get the request to the handler).
  // When it never does, lets the request go and waits for its client to end, so the
  // test can fail with the client's answer instead of aborting on a running thread.
  bool waitUntilHolding(std::thread& client) {
    for (int i = 0; i < 6000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (holding) return true;
    letGo = true;
    client.join();
    return false;
  }
  std::atomic<bool> holding{false}, letGo{false}, statementRan{false};
};

// Stop while a request is working in the database: the request finishes and its
// client gets the whole answer before the connection closes (a client left without
// an answer would send its upload again).
TEST_F(WindowEndTest, StopLetsARequestInProgressFinishAndAnswer) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  ASSERT_EQ(arrangement(), running());
  std::string answer;
  std::thread client([&] { answer = windowtest::httpGet(port, "/hold"); });
  if (!waitUntilHolding(client)) FAIL() << "the request never reached the database: " << answer;
  // Let the request go once Stop is already waiting: it has closed the listening
  // socket, so the port refuses connections.
  std::atomic<bool> stopWaited{false};
  std::thread release([&] {
    for (int i = 0; i < 3000 && !stopWaited; ++i) {
      const int fd = testsupport::connectLoopback(port, 1);
      if (fd < 0) stopWaited = true;
      else ::close(fd);
      if (!stopWaited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    letGo = true;
  });

  w.ButtonStop->click();
  release.join();
  client.join();
  EXPECT_TRUE(stopWaited) << "the request was let go before Stop closed the port";
  EXPECT_EQ(arrangement(), stopped());
  EXPECT_TRUE(statementRan);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "held") == 0) << answer;
  EXPECT_FALSE(windowtest::serves(port));
}

// The window closes while a request holds a lease: the end of the program keeps
// the database module for that request and frees it only once the request is done.
TEST_F(WindowEndTest, EndNeverFreesTheDatabaseUnderARequest) {
  TfrmServer& w = makeWindow();
  w.ButtonStart->click();
  ASSERT_EQ(arrangement(), running());
  std::string answer;
  std::thread client([&] { answer = windowtest::httpGet(port, "/hold"); });
  if (!waitUntilHolding(client)) FAIL() << "the request never reached the database: " << answer;

  window.reset();  // the window goes, as when the message loop ends
  TDM* module = &runtime->database();
  EXPECT_EQ(runtime->finish(100), 1) << "the request is still inside";
  EXPECT_EQ(&runtime->database(), module);
  ASSERT_TRUE(runtime->hasDatabase());

  letGo = true;
  client.join();
  EXPECT_EQ(runtime->finish(10'000), 0);
  EXPECT_TRUE(statementRan) << "the request used its slot after the window had gone";
  EXPECT_FALSE(runtime->hasDatabase());
}

}  // namespace

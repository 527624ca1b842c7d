#include "host/TfrmServer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>


#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QStatusBar>
#include <QStringDecoder>
#include <QTimer>

#include "data/Settings.h"
#include "data/SwitchFile.h"
#include "data/TDM.h"
#include "data/TfrmConfigConexao.h"
#include "host/HttpListener.h"
#include "host/Log.h"
#include "host/ServerRuntime.h"
#include "gui/Messages.h"
#include "gui/WindowSupport.h"
#include "platform/StopSignal.h"
#include "service/DSSessions.h"

namespace vendas {

namespace {

// The reply body as text: in its declared character set when that is UTF-8,
// otherwise one character per byte (ISO-8859-1).
QString decodeBody(const QByteArray& body, const QString& contentType) {
  const int at = contentType.indexOf(QLatin1String("charset="), 0, Qt::CaseInsensitive);
  if (at >= 0) {
    QString charset = contentType.mid(at + 8).section(';', 0, 0).trimmed().remove('"');
    if (charset.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) == 0 ||
        charset.compare(QLatin1String("utf8"), Qt::CaseInsensitive) == 0)
      return QString::fromUtf8(body);
  }
  return QString::fromLatin1(body);
}

}  // namespace

QString extractPublicAddress(const QString& reply) {
  const int p = reply.indexOf(QLatin1Char(':')) + 1;  // counted from 1; 0 when there is none
  QString taken = reply.mid(p + 1, 30);              // from position p + 2, counted from 1
  taken.chop(16);
  return taken;
}

// ---------------------------------------------------------------------------
// The form

TfrmServer::TfrmServer(ServerRuntime& runtime, std::optional<int> port, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                              Qt::MSWindowsFixedSizeDialogHint),
      runtime_(runtime) {
  terminateApplication = [] { QCoreApplication::quit(); };
  openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  setObjectName("frmServer");
  setWindowTitle(QStringLiteral("Morvantela Sistemas - Servidor Datasnap (Vendas Externas)"));
  setFont(windowFont());
  setWindowIcon(QIcon(gearWheelsPicture(32, 32)));
  buildControls();
  buildMenu();
  setFixedSize(sizeHint());

  EditPort->setText(QString::number(port.value_or(runtime.settings().port)));
  if (runtime_.hasDatabase())
    runtime_.database().setMessageSink([](const std::string& text) { showPlainMessageFromAnyThread(text); });
  FormCreate();
}

TfrmServer::~TfrmServer() {
  // The runtime stops listening and frees the database module after the window
  // (ServerRuntime::finish), once no request uses them.
  if (runtime_.hasDatabase()) runtime_.database().setMessageSink(nullptr);
}

void TfrmServer::buildControls() {
  client_ = new QWidget(this);
  client_->setObjectName("clientArea");
  client_->setFixedSize(530, 191);
  client_->setAutoFillBackground(true);
  QPalette pal = client_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  client_->setPalette(pal);
  setCentralWidget(client_);

  auto label = [](const char* name, const QString& caption, QWidget* parent, int x, int y, bool bold, bool visible) {
    auto* l = new QLabel(caption, parent);
    l->setObjectName(name);
    l->setFont(windowFont(bold));
    l->move(x, y);
    l->adjustSize();
    l->setVisible(visible);
    return l;
  };
  auto button = [](const char* name, const QString& caption, QWidget* parent, int x, int y) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setGeometry(x, y, 84, 25);
    b->setAutoDefault(false);
    return b;
  };

  Image1 = new QLabel(client_);
  Image1->setObjectName("Image1");
  Image1->setGeometry(8, 16, 152, 148);
  Image1->setPixmap(gearWheelsPicture(152, 148));

  GroupBox1 = new QGroupBox(QStringLiteral("Status"), client_);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(166, 10, 353, 156);

  Label2 = label("Label2", QStringLiteral("IP Servidor"), GroupBox1, 16, 25, true, true);
  lblIPServer = label("lblIPServer", QStringLiteral("000.000.000"), GroupBox1, 16, 43, false, true);
  Label3 = label("Label3", QStringLiteral("DDNS"), GroupBox1, 16, 62, true, false);
  lblDDNS = label("lblDDNS", QStringLiteral("____.____.__"), GroupBox1, 16, 79, false, false);
  Label4 = label("Label4", QStringLiteral("IP Proxy"), GroupBox1, 16, 103, true, false);
  lblProxy = label("lblProxy", QStringLiteral("000.000.0.0"), GroupBox1, 16, 122, false, false);
  Label5 = label("Label5", QStringLiteral("Porta"), GroupBox1, 136, 25, true, true);
  lblPorta = label("lblPorta", QStringLiteral("0000"), GroupBox1, 136, 44, false, true);

  ButtonStart = button("ButtonStart", QStringLiteral("Iniciar"), GroupBox1, 245, 24);
  ButtonStop = button("ButtonStop", QStringLiteral("Parar"), GroupBox1, 245, 55);
  btnReiniciar = button("btnReiniciar", QStringLiteral("Reiniciar"), GroupBox1, 245, 86);
  btnFechar = button("btnFechar", QStringLiteral("Fechar "), GroupBox1, 245, 117);
  ButtonStop->setEnabled(false);
  btnReiniciar->setEnabled(false);
  setTabOrder(ButtonStart, ButtonStop);
  setTabOrder(ButtonStop, btnReiniciar);
  setTabOrder(btnReiniciar, btnFechar);

  // The status bar: two panels, 100 and 50 pixels wide, never written.
  StatusBar1 = new QStatusBar(client_);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setGeometry(0, 191 - 19, 530, 19);
  for (int width : {100, 50}) {
    auto* panel = new QLabel(StatusBar1);
    panel->setObjectName(width == 100 ? "StatusBar1Panel0" : "StatusBar1Panel1");
    panel->setFixedSize(width, 15);
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    StatusBar1->addWidget(panel);
  }

  // Hidden: the port the listener binds, its caption and the clipboard carrier.
  EditPort = new QLineEdit(QStringLiteral("8080"), client_);
  EditPort->setObjectName("EditPort");
  EditPort->setGeometry(8, 168, 60, 21);
  EditPort->hide();
  Label1 = label("Label1", QStringLiteral("Port"), client_, 72, 171, false, false);
  edtClipBoard = new QLineEdit(QStringLiteral("edtClipBoard"), client_);
  edtClipBoard->setObjectName("edtClipBoard");
  edtClipBoard->setGeometry(100, 168, 121, 21);
  edtClipBoard->hide();

  // Set on every control: under the application's style sheet an inherited font
  // can fall back to the application's default.
  for (QWidget* w : client_->findChildren<QWidget*>())
    if (!w->font().bold()) w->setFont(windowFont());

  route(ButtonStart, &TfrmServer::ButtonStartClick);
  route(ButtonStop, &TfrmServer::ButtonStopClick);
  route(btnReiniciar, &TfrmServer::btnReiniciarClick);
  route(btnFechar, &TfrmServer::btnFecharClick);
}

void TfrmServer::buildMenu() {
  auto item = [this](QMenu* menu, const char* name, const QString& caption, void (TfrmServer::*handler)()) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    route(action, handler);
    return action;
  };
  QMenuBar* bar = menuBar();
  bar->setObjectName("MainMenu1");
  bar->setNativeMenuBar(false);

  Arquivo1 = bar->addMenu(QStringLiteral("Arquivo"));
  Arquivo1->setObjectName("Arquivo1");
  ConfigurarConexo1 = item(Arquivo1, "ConfigurarConexo1", QStringLiteral("Configurar Conexão"),
                           &TfrmServer::ConfigurarConexo1Click);
  Sair1 = item(Arquivo1, "Sair1", QStringLiteral("Sair"), &TfrmServer::Sair1Click);

  Editar1 = bar->addMenu(QStringLiteral("Editar"));
  Editar1->setObjectName("Editar1");
  CopiarIPServidor1 = item(Editar1, "CopiarIPServidor1", QStringLiteral("Copiar IP Servidor"),
                           &TfrmServer::CopiarIPServidor1Click);
  CopiarDDNSServidor1 = item(Editar1, "CopiarDDNSServidor1", QStringLiteral("Copiar DDNS Servidor"),
                             &TfrmServer::CopiarDDNSServidor1Click);

  Ferramentas1 = bar->addMenu(QStringLiteral("Ferramentas"));
  Ferramentas1->setObjectName("Ferramentas1");
  AbrirBrowser1 = item(Ferramentas1, "AbrirBrowser1", QStringLiteral("Abrir Browser "), &TfrmServer::AbrirBrowser1Click);
  AtivarClientesPorVendedor1 = item(Ferramentas1, "AtivarClientesPorVendedor1",
                                    QStringLiteral("Ativar Clientes Por Vendedor"),
                                    &TfrmServer::AtivarClientesPorVendedor1Click);
  DesativarClientesporVendedor1 = item(Ferramentas1, "DesativarClientesporVendedor1",
                                       QStringLiteral("Desativar Clientes por Vendedor"),
                                       &TfrmServer::DesativarClientesporVendedor1Click);
}

void TfrmServer::invoke(void (TfrmServer::*handler)()) {
  // The window's default error report: whatever a handler lets escape is shown
  // as a message with the error's text, and the window goes on.
  runHandler(this, [this, handler] { (this->*handler)(); });
}

void TfrmServer::route(QPushButton* button, void (TfrmServer::*handler)()) {
  connect(button, &QPushButton::clicked, this, [this, handler] { invoke(handler); });
}

void TfrmServer::route(QAction* action, void (TfrmServer::*handler)()) {
  connect(action, &QAction::triggered, this, [this, handler] { invoke(handler); });
}

void TfrmServer::closeEvent(QCloseEvent* event) {
  // The title bar's close box ends the program, without any question.
  event->accept();
  runHandler(this, [this] { terminateApplication(); });
}

void TfrmServer::setCaption(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

// ---------------------------------------------------------------------------
// Start-up and the four commands

void TfrmServer::connectDatabase() {
  const std::string server = TDM::LerIni(false, "VORLA", "Server", "");
  runBlocking([&] {
    if (!runtime_.hasDatabase()) throw DbError("The database module does not exist");
    runtime_.database().connectTo(server);
  });
}

void TfrmServer::ensureServer() { FServer = &runtime_.listener(); }

void TfrmServer::FormCreate() {
  try {
    connectDatabase();
  } catch (...) {
    QWidget* parent = isVisible() ? this : nullptr;
    const std::string error = currentErrorText();
    log::error("cannot connect to the database: " + error);
    showPlainMessage(parent, error);
    ButtonStart->setEnabled(false);
    showMessageBox(parent, "Banco de dados não configurado!", "Conexão", MessageIcon::Warning);
    for (QLabel* l : {lblIPServer, lblDDNS, lblProxy, lblPorta}) setCaption(l, QString());
    return;
  }
  ensureServer();
}

bool TfrmServer::startCommand() {
  try {
    // Busy until the panel is filled (the public-address lookup may take up to its
    // time-out); the cursor is back before the failure messages below.
    BusyCursor busy;
    connectDatabase();
    setCaption(lblIPServer, publicAddressOrNotice());
    // Each read reports its own failure and gives empty text; Start goes on.
    setCaption(lblDDNS, QString::fromStdString(runBlocking([this] { return runtime_.database().fControleServer("HOST"); })));
    setCaption(lblProxy, QString::fromStdString(runBlocking([this] { return runtime_.database().fControleServer("PROXY_IP"); })));
    setCaption(lblPorta, QString::fromStdString(runBlocking([this] { return runtime_.database().fControleServer("PORTA"); })));
    pHabilitaBotoes();
  } catch (...) {
    const std::string error = currentErrorText();
    log::error("start failed: " + error);
    showPlainMessage(this, error);
    showMessageBox(this, "Erro ao conectar ao banco de dados, verifique as configurações.", "Conexão",
                   MessageIcon::Error);
    ButtonStart->setEnabled(false);
    return false;
  }
  StartListener();
  return true;
}

void TfrmServer::ButtonStartClick() { startCommand(); }

void TfrmServer::StartListener() {
  ensureServer();
  if (FServer->active()) return;
  ListenerOptions options = HttpListener::optionsFromSettings(runtime_.settings());
  options.addresses.clear();  // no explicit bindings: every local address
  bool ok = false;
  const int port = EditPort->text().toInt(&ok);
  if (!ok) throw std::runtime_error("'" + EditPort->text().toStdString() + "' is not a valid integer value");
  options.port = port;
  runtime_.start(options);
}

void TfrmServer::EndAllSessions() { runtime_.endAllSessions(); }

void TfrmServer::ButtonStopClick() {
  log::info("Stop: ending the sessions and the listener");
  EndAllSessions();
  if (FServer) {
    // The runtime's one stop (see ServerRuntime::stop); the window keeps painting meanwhile.
    runBlocking([this] { runtime_.stop(); });
  }
  pHabilitaBotoes();
}

void TfrmServer::btnReiniciarClick() {
  ButtonStopClick();
  ButtonStartClick();
}

void TfrmServer::pHabilitaBotoes() {
  for (QPushButton* b : {ButtonStart, ButtonStop, btnReiniciar, btnFechar}) b->setEnabled(!b->isEnabled());
}

void TfrmServer::btnFecharClick() {
  const bool start = ButtonStart->isEnabled();
  if (!start && !ButtonStop->isEnabled() && !btnReiniciar->isEnabled()) {
    terminateApplication();
    return;
  }
  if (start) {
    terminateApplication();
    return;
  }
  if (showMessageBox(this, "Servidor esta em operação, deseja finalizar ?", "Finalizar", MessageIcon::Question,
                     MessageButtons::YesNo) == MessageAnswer::Yes) {
    ButtonStopClick();
    terminateApplication();
  }
}

void TfrmServer::Sair1Click() { btnFecharClick(); }

TfrmConfigConexao* TfrmServer::newSettingsDialog() {
  auto* dialog = new TfrmConfigConexao(runtime_.hasDatabase() ? &runtime_.database() : nullptr, this);
  dialog->saved = [this] { ButtonStart->setEnabled(true); };
  return dialog;
}

void TfrmServer::ConfigurarConexo1Click() {
  // Another instance each time; all of them live until the program ends.
  newSettingsDialog()->show();
}

// ---------------------------------------------------------------------------
// The address panel

QString TfrmServer::GetIP() {
  const Settings& settings = runtime_.settings();
  QNetworkAccessManager client;
  client.setProxy(QNetworkProxy::NoProxy);
  client.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  QNetworkRequest request(QUrl(QString::fromStdString(settings.echoUrl)));
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QNetworkReply* reply = client.get(request);  // owned by the client

  // The answer is a line of text: one that grows past a few kilobytes is not the
  // address, and is not kept growing in memory until the time-out.
  constexpr qint64 kMaxAnswerBytes = 64 * 1024;
  bool tooLarge = false;
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    if (reply->bytesAvailable() <= kMaxAnswerBytes || tooLarge) return;
    tooLarge = true;
    reply->abort();
  });
  bool timedOut = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
    timedOut = true;
    reply->abort();
  });
  if (settings.echoTimeoutMs > 0) deadline.start(settings.echoTimeoutMs);
  // A stop request does not wait for a silent echo service.
  waitWhileRepainting([reply] { return reply->isFinished() || platform::stopRequested(); });
  deadline.stop();
  if (!reply->isFinished()) {
    reply->abort();
    throw std::runtime_error("the program is stopping");
  }

  if (tooLarge)
    throw std::runtime_error("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  if (timedOut)
    throw std::runtime_error("Read timed out (no answer from " + settings.echoUrl + " in " +
                             std::to_string(settings.echoTimeoutMs) + " ms)");
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    throw std::runtime_error("HTTP/1.1 " + std::to_string(status.toInt()) + " " + reason.toStdString());
  }
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  const QString body = decodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toString());
  return extractPublicAddress(body);
}

QString TfrmServer::publicAddressOrNotice() {
  try {
    return GetIP();
  } catch (const std::exception& e) {
    // The address is only shown to the operator: serving never waits for it.
    log::warning("the public address is unknown (" + runtime_.settings().echoUrl + "): " + e.what() +
                 "; the server starts all the same");
    return QString::fromUtf8(kAddressUnknown);
  }
}

void TfrmServer::copyToClipboard(const QString& text) {
  edtClipBoard->setText(text);
  edtClipBoard->selectAll();
  edtClipBoard->copy();
}

void TfrmServer::CopiarIPServidor1Click() { copyToClipboard(lblIPServer->text()); }

void TfrmServer::CopiarDDNSServidor1Click() { copyToClipboard(lblDDNS->text()); }

void TfrmServer::AbrirBrowser1Click() {
  if (!ButtonStart->isEnabled() && !ButtonStop->isEnabled() && !btnReiniciar->isEnabled()) {
    showMessageBox(this, "Banco de dados não configurado.", "Conexão", MessageIcon::Warning);
    return;
  }
  if (ButtonStart->isEnabled() && !startCommand()) return;
  StartListener();
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(EditPort->text().toInt());
  openUrl(url);
}

// ---------------------------------------------------------------------------
// The customer-visibility switch

void TfrmServer::writeSwitch(const std::string& value) {
  // A file that cannot be written escapes to the default error report, before
  // the success message.
  switchfile::writeValue(switchfile::path(runtime_.settings().root), value);
  showMessageBox(this, "Configurações Salvas com Sucesso...", "Aviso do Sistema", MessageIcon::Information);
}

void TfrmServer::AtivarClientesPorVendedor1Click() { writeSwitch("SIM"); }

void TfrmServer::DesativarClientesporVendedor1Click() { writeSwitch("NAO"); }

// ---------------------------------------------------------------------------
// Program start with the window

namespace {

// Qt's own warnings join the program's log, in its format, instead of standing
// apart on standard error (and missing from the log file).
void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  log::Level level = log::Level::warning;
  if (type == QtDebugMsg || type == QtInfoMsg) level = log::Level::debug;
  else if (type == QtCriticalMsg || type == QtFatalMsg) level = log::Level::error;
  log::write(level, "Qt: " + text.toStdString());
}

// Ends the program's run before its message loop: the runtime (when built) stops
// as at the normal end. The exit status of a clean stop.
int endStartUp(const char* moment) {
  log::info(std::string("stop requested ") + moment + ": the start-up ends here");
  return 0;
}

}  // namespace

int runWindow(int& argc, char** argv, const Settings& settings, std::optional<int> port) {
  if (platform::stopRequested()) return endStartUp("before the window toolkit started");
  qInstallMessageHandler(logQtMessage);
  // 1. The application object.
  QApplication app(argc, argv);
  // A stop request (SIGTERM, SIGINT) ends the message loop as the window's close
  // box does, or, before the loop runs, the start-up (checked below); it is never
  // lost between the two, since the request is recorded before it is posted.
  platform::setStopHandler([](const platform::StopRequest& request) {
    if (request.count > 1) {
      log::warning("second stop signal: exiting at once");
      return;
    }
    log::info(std::string("stopping on ") + request.name);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  struct HandlerReset {
    ~HandlerReset() { platform::setStopHandler({}); }
  } handlerReset;
  if (platform::stopRequested()) return endStartUp("while the window toolkit started");
  // 2. The visual style, the program's name and icon, Qt's texts in Portuguese.
  if (!setUpApplication(app))
    log::warning("Qt's Portuguese translations (qtbase_pt_BR.qm) are not installed: standard buttons and "
                 "dialogs show English texts");
  // 3. The runtime, before any window: the database module, the sessions, the web
  //    request handler whose pooled web modules serve every request, and the listener.
  ServerRuntime runtime(settings);
  int status = 0;
  {
    // 4. The main window (its creation connects to the database).
    TfrmServer window(runtime, port);
    // 5. The settings dialog, hidden.
    frmConfigConexao = window.newSettingsDialog();
    window.show();
    // 6. The message loop, unless a stop came while the window was made (its
    //    request to leave the loop may already have been taken by a nested wait).
    if (platform::stopRequested()) endStartUp("while the window opened");
    else status = app.exec();
    frmConfigConexao = nullptr;
  }
  // The end: the runtime's one stop, then the database module goes, but never under
  // a request that is still running (as headless: the stop's drain is the grace).
  if (const int running = runtime.finish(0); running > 0) {
    log::warning(std::to_string(running) + " request(s) still running after " + std::to_string(kStopGraceMs) +
                 " ms; exiting without closing the database under them");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  log::info("stopped");
  return status;
}

}  // namespace vendas

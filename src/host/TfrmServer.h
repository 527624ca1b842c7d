// The operator window: starts and stops the HTTP listener, shows under which
// address the mobile clients reach the server, and offers the maintenance commands
// (connection settings, the customer-visibility switch, opening the start page).
//
// Button arrangements (Start, Stop, Restart, Close enabled?) are the window's only
// record of whether the listener was started:
//   stopped  yes no  no  yes     running  no  yes yes no
//   blocked  no  no  no  yes     running with Start enabled  yes yes yes no
// Start and Stop end by inverting all four flags (pHabilitaBotoes); a failed start
// disables Start only; the settings dialog's Save enables Start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include "host/OperatorWindow.h"

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;

namespace vendas {

class HttpListener;
class ServerRuntime;
class TfrmConfigConexao;

// The public address as the window takes it from the echo service's reply: at most
// 30 characters from the second character after the first ':' (from the second
// character of the reply when it has no ':'), less its last 16 characters.
QString extractPublicAddress(const QString& reply);

// What the address label shows when the public address cannot be looked up.
inline constexpr const char* kAddressUnknown = "indisponível";

class TfrmServer : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window and runs FormCreate (which connects to the database).
  // `runtime` holds the database module and the listener the window drives; it
  // outlives the window. `port`, when given, replaces the settings' port in EditPort.
  explicit TfrmServer(ServerRuntime& runtime, std::optional<int> port = std::nullopt, QWidget* parent = nullptr);
  ~TfrmServer() override;

  // --- Handlers and steps -------------------------------------------------------
  // Each handler throws nothing it does not report itself, except where the
  // window's default error report takes over (listener activation, Stop, the
  // switch commands); the signal connections route those to showErrorReport.
  void FormCreate();
  void ButtonStartClick();
  void StartListener();
  void ButtonStopClick();
  void EndAllSessions();
  void btnReiniciarClick();
  void btnFecharClick();
  void pHabilitaBotoes();
  void ConfigurarConexo1Click();
  // A new, hidden connection settings dialog over this window; its Save enables Start.
  TfrmConfigConexao* newSettingsDialog();
  void Sair1Click();
  // The public address from the echo service (settings echo_url, echo_timeout_ms).
  // Throws std::runtime_error on a network error, an HTTP status other than 2xx,
  // the time-out, or a stop request while it waits.
  QString GetIP();
  // GetIP, or kAddressUnknown when the lookup fails (refused, name not found, no
  // answer within echo_timeout_ms, an HTTP error), with a warning in the log: the
  // address is only shown, so Start never fails for it.
  QString publicAddressOrNotice();
  void CopiarIPServidor1Click();
  void CopiarDDNSServidor1Click();
  void AbrirBrowser1Click();
  void AtivarClientesPorVendedor1Click();
  void DesativarClientesporVendedor1Click();

  // --- Seams ----------------------------------------------------------------------
  // Ends the program (default: QCoreApplication::quit).
  std::function<void()> terminateApplication;
  // Opens an address with the desktop's default browser (default: QDesktopServices).
  std::function<void(const QUrl&)> openUrl;

  // The HTTP server component (the runtime's listener); absent until a successful
  // window creation or the first command that needs it.
  HttpListener* server() const { return FServer; }

  // --- Controls (named as on the form) --------------------------------------------
  QLabel* Image1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* lblIPServer = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* lblDDNS = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* lblProxy = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* lblPorta = nullptr;
  QPushButton* ButtonStart = nullptr;
  QPushButton* ButtonStop = nullptr;
  QPushButton* btnReiniciar = nullptr;
  QPushButton* btnFechar = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLineEdit* EditPort = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edtClipBoard = nullptr;

  QMenu* Arquivo1 = nullptr;
  QAction* ConfigurarConexo1 = nullptr;
  QAction* Sair1 = nullptr;
  QMenu* Editar1 = nullptr;
  QAction* CopiarIPServidor1 = nullptr;
  QAction* CopiarDDNSServidor1 = nullptr;
  QMenu* Ferramentas1 = nullptr;
  QAction* AbrirBrowser1 = nullptr;
  QAction* AtivarClientesPorVendedor1 = nullptr;
  QAction* DesativarClientesporVendedor1 = nullptr;

  // The client area (everything below the menu bar).
  QWidget* clientArea() const { return client_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildControls();
  void buildMenu();
  // Connects a control to a handler; an error escaping the handler goes to the
  // default error report.
  void route(QPushButton* button, void (TfrmServer::*handler)());
  void route(QAction* action, void (TfrmServer::*handler)());
  void invoke(void (TfrmServer::*handler)());
  // Start; false when it failed (its messages already shown).
  bool startCommand();
  // The connection parameter set from the connection file, then connect.
  void connectDatabase();
  void ensureServer();
  void setCaption(QLabel* label, const QString& text);
  void copyToClipboard(const QString& text);
  void writeSwitch(const std::string& value);

  QWidget* client_ = nullptr;
  ServerRuntime& runtime_;
  HttpListener* FServer = nullptr;
};

}  // namespace vendas

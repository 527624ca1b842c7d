#include "data/TfrmConfigConexao.h"

#include <exception>

#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include "data/Platform.h"
#include "data/TDM.h"
#include "gui/Messages.h"
#include "gui/WindowSupport.h"

namespace vendas {

TfrmConfigConexao* frmConfigConexao = nullptr;

namespace {

std::optional<QString> runQtOpenDialog(QWidget* parent, const TfrmConfigConexao::OpenDialogOptions& options) {
  QFileDialog dialog(parent, options.title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setDefaultSuffix(options.defaultExt);
  dialog.setNameFilters(options.filters);
  if (!options.filters.isEmpty()) dialog.selectNameFilter(options.filters.front());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

TfrmConfigConexao::TfrmConfigConexao(TDM* database, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      database_(database) {
  runOpenDialog = runQtOpenDialog;
  computerName = [] { return TDM::NomeComputador(); };

  setWindowTitle(QStringLiteral("Configurar conexão "));
  setFont(windowFont());
  setModal(false);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFixedSize(439, 130);

  GroupBox1 = new QGroupBox(QStringLiteral("Path BD"), this);
  GroupBox1->setGeometry(8, 8, 417, 73);
  Label1 = new QLabel(QStringLiteral("Caminho do Banco de Dados"), GroupBox1);
  Label1->setGeometry(16, 21, 136, 13);
  Label1->adjustSize();  // the caption keeps its full width where the font is wider
  edtPath = new QLineEdit(GroupBox1);
  edtPath->setGeometry(16, 38, 368, 21);
  btnpqs = new QPushButton(QStringLiteral("..."), GroupBox1);
  btnpqs->setGeometry(387, 37, 27, 23);

  Button1 = new QPushButton(QStringLiteral("Testar Conexão"), this);
  Button1->setGeometry(65, 87, 113, 25);
  Button2 = new QPushButton(QStringLiteral("Salvar"), this);
  Button2->setGeometry(190, 87, 113, 25);
  Button3 = new QPushButton(QStringLiteral("Fechar"), this);
  Button3->setGeometry(309, 87, 113, 25);
  for (QPushButton* b : {btnpqs, Button1, Button2, Button3}) b->setAutoDefault(false);
  // Set on every control: under the application's style sheet an inherited font
  // can fall back to the application's default.
  for (QWidget* w : findChildren<QWidget*>()) w->setFont(windowFont());

  // Tab order: the group (path box, then "..."), then the three buttons.
  setTabOrder(edtPath, btnpqs);
  setTabOrder(btnpqs, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Button3);

  route(btnpqs, &TfrmConfigConexao::btnpqsClick);
  route(Button1, &TfrmConfigConexao::Button1Click);
  route(Button2, &TfrmConfigConexao::Button2Click);
  route(Button3, &TfrmConfigConexao::Button3Click);
}

void TfrmConfigConexao::route(QPushButton* button, void (TfrmConfigConexao::*handler)()) {
  connect(button, &QPushButton::clicked, this, [this, handler] { runHandler(this, [this, handler] { (this->*handler)(); }); });
}

void TfrmConfigConexao::showEvent(QShowEvent* event) {
  if (!event->spontaneous()) {
    // Centred over the main window, as the operator opened it from there.
    if (QWidget* over = parentWidget()) {
      QRect frame = frameGeometry();
      frame.moveCenter(over->frameGeometry().center());
      move(frame.topLeft());
    }
    // The dialog opens whatever FormShow meets: it is the operator's way to repair the settings.
    runHandler(this, [this] { FormShow(); });
  }
  QDialog::showEvent(event);
}

// ---------------------------------------------------------------------------
// Handlers

void TfrmConfigConexao::FormShow() {
  edtPath->setText(QString::fromStdString(TDM::LerIni(false, "VORLA", "Database", "")));
}

void TfrmConfigConexao::btnpqsClick() {
  OpenDialogOptions options;
  options.title = QStringLiteral("Selecione o Banco de Dados VORLA");
  options.defaultExt = QStringLiteral("FBD");  // "*.FBD" on the form; Qt wants the extension alone
  options.filters = {QStringLiteral("Arquivos FDB (*.FDB)"), QStringLiteral("Todos os Arquivos (*.*)")};
  if (std::optional<QString> chosen = runOpenDialog(this, options)) edtPath->setText(*chosen);
}

void TfrmConfigConexao::Button1Click() {
  if (!platform::fileExists(edtPath->text().toStdString())) {
    showMessageBox(this, "Arquivo não localizado, verifique", "Arquivo", MessageIcon::Warning);
    return;
  }
  try {
    const std::string server = computerName();
    runBlocking([&] {
      if (!database_) throw DbError("The database module does not exist");
      database_->connectTo(server);
    });
  } catch (...) {
    // Whatever went wrong, the operator sees one message; the connection stays closed.
    showPlainMessage(this, "Ocorreu uma Falha na configuração no Banco VORLA!");
    return;
  }
  showPlainMessage(this, "Teste efetuado com sucesso.");
}

void TfrmConfigConexao::Button2Click() {
  // A refused write escapes to the default error report; the rest does not run.
  TDM::LerIni(true, "VORLA", "Server", computerName());
  TDM::LerIni(true, "VORLA", "Database", edtPath->text().toStdString());
  showPlainMessage(this, "Configuração salva com sucesso.");
  if (saved) saved();
  close();
}

void TfrmConfigConexao::Button3Click() { close(); }

}  // namespace vendas

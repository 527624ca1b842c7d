// The connection settings dialog: shows the database path saved in the connection
// file, lets the operator browse for it, tests the connection and saves the file.
//
// A modeless window; closing it (its close box, "Fechar", or after "Salvar") only
// hides it. Everything it stores goes to section "VORLA" of the connection file
// through TDM::LerIni; the test reopens the database module's shared connection.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>
#include <QStringList>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vendas {

class TDM;

class TfrmConfigConexao : public QDialog {
  Q_OBJECT

 public:
  // `database`: the module the connection test connects (null: the test fails).
  explicit TfrmConfigConexao(TDM* database, QWidget* parent = nullptr);

  void FormShow();
  void btnpqsClick();
  void Button1Click();
  void Button2Click();
  void Button3Click();

  // What the browse button asks of the file-open dialog.
  struct OpenDialogOptions {
    QString title;
    QString defaultExt;
    QStringList filters;  // the first is preselected
  };
  // Runs the file-open dialog; the chosen file's full path, or nullopt when cancelled.
  std::function<std::optional<QString>(QWidget*, const OpenDialogOptions&)> runOpenDialog;
  // The server the test connects to and Save stores (default: TDM::NomeComputador).
  std::function<std::string()> computerName;
  // Called after a successful Save (the main window enables its Start button).
  std::function<void()> saved;

  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edtPath = nullptr;
  QPushButton* btnpqs = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void route(QPushButton* button, void (TfrmConfigConexao::*handler)());
  TDM* const database_;
};

// The instance created, hidden, at program start.
extern TfrmConfigConexao* frmConfigConexao;

}  // namespace vendas

// The connection settings dialog against the real database module, a real
// connection file and (for a successful test) a private Firebird server on loopback.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "data/IniFile.h"
#include "data/TfrmConfigConexao.h"
#include "host/WindowTestSupport.h"

using namespace vendas;
using windowtest::WindowTest;

namespace {

class DialogTest : public WindowTest {
 protected:
  TfrmConfigConexao& openDialog() {
    makeWindow();
    window->ConfigurarConexo1->trigger();
    auto dialogs = window->findChildren<TfrmConfigConexao*>();
    EXPECT_EQ(dialogs.size(), 1);
    sink.messages.clear();
    return *dialogs.back();
  }
  std::string connectionFile() const { return root.file("Conexão.ini"); }
};

TEST_F(DialogTest, LayoutAndEachMenuUseOpensAnotherModelessInstance) {
  testsupport::writeFile(connectionFile(), "[VORLA]\r\nDatabase=D:\\Dados\\VENTORAX.FDB\r\n");
  TfrmConfigConexao& d = openDialog();
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.isModal());
  EXPECT_EQ(d.windowTitle(), "Configurar conexão ");
  EXPECT_EQ(d.size(), QSize(439, 130));
  EXPECT_EQ(d.edtPath->text(), "D:\\Dados\\VENTORAX.FDB") << "FormShow reads the saved path";
  EXPECT_EQ(d.GroupBox1->title(), "Path BD");
  EXPECT_EQ(d.Label1->text(), "Caminho do Banco de Dados");
  const std::pair<QWidget*, QRect> geometry[] = {
      {d.GroupBox1, {8, 8, 417, 73}},     {d.edtPath, {16, 38, 368, 21}}, {d.btnpqs, {387, 37, 27, 23}},
      {d.Button1, {65, 87, 113, 25}},     {d.Button2, {190, 87, 113, 25}}, {d.Button3, {309, 87, 113, 25}},
  };
  for (const auto& [widget, rect] : geometry) EXPECT_EQ(widget->geometry(), rect) << widget->objectName().toStdString();
  EXPECT_EQ(d.Label1->pos(), QPoint(16, 21));
  EXPECT_EQ(d.Button1->text(), "Testar Conexão");
  EXPECT_EQ(d.Button2->text(), "Salvar");
  EXPECT_EQ(d.Button3->text(), "Fechar");
  EXPECT_EQ(d.edtPath->nextInFocusChain(), d.btnpqs);
  EXPECT_FALSE(d.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(d.windowFlags() & Qt::WindowMinimizeButtonHint);

  // The main window stays usable, and the next use makes a second instance.
  window->ConfigurarConexo1->trigger();
  auto dialogs = window->findChildren<TfrmConfigConexao*>();
  ASSERT_EQ(dialogs.size(), 2);
  EXPECT_TRUE(dialogs[0]->isVisible());
  EXPECT_TRUE(dialogs[1]->isVisible());
  d.Button3->click();
  EXPECT_FALSE(d.isVisible()) << "\"Fechar\" only hides it";
  EXPECT_TRUE(sink.messages.empty());
}

TEST_F(DialogTest, BrowseAsksForTheDatabaseFileAndKeepsThePathOnCancel) {
  TfrmConfigConexao& d = openDialog();
  std::vector<TfrmConfigConexao::OpenDialogOptions> asked;
  std::optional<QString> answer = QString("/srv/erp/VENTORAX.FDB");
  d.runOpenDialog = [&](QWidget*, const TfrmConfigConexao::OpenDialogOptions& o) {
    asked.push_back(o);
    return answer;
  };
  d.btnpqs->click();
  EXPECT_EQ(d.edtPath->text(), "/srv/erp/VENTORAX.FDB");
  answer.reset();
  d.btnpqs->click();
  EXPECT_EQ(d.edtPath->text(), "/srv/erp/VENTORAX.FDB") << "cancelling leaves the box unchanged";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Selecione o Banco de Dados VORLA");
  EXPECT_EQ(asked[0].filters, (QStringList{"Arquivos FDB (*.FDB)", "Todos os Arquivos (*.*)"}));
  EXPECT_EQ(asked[0].defaultExt, "FBD");
}

// A connection file that exists but cannot be read holds no values: the dialog,
// the operator's way to repair the setting, opens with an empty path and no error.
TEST_F(DialogTest, UnreadableConnectionFileStillOpensTheDialog) {
  makeWindow();
  // From here this thread cannot read the file (threads started now could not
  // reach the database either, so the window is made first).
  testsupport::UnreadableFile unreadable(connectionFile(), "[VORLA]\r\nDatabase=/x.fdb\r\n");
  window->ConfigurarConexo1->trigger();
  auto dialogs = window->findChildren<TfrmConfigConexao*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_TRUE(dialogs[0]->isVisible());
  EXPECT_EQ(dialogs[0]->edtPath->text(), "");
  EXPECT_EQ(sink.texts(), std::vector<std::string>{});
}

TEST_F(DialogTest, TestWithoutAFileAtThePathTouchesNoConnection) {
  TfrmConfigConexao& d = openDialog();
  ASSERT_TRUE(runtime->database().connected());
  const ConnectionParams before = runtime->database().params();
  for (const std::string& path : {std::string(), root.path(), root.file("nothing-here.fdb")}) {
    SCOPED_TRACE(path);
    sink.messages.clear();
    d.edtPath->setText(QString::fromStdString(path));
    d.Button1->click();
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Arquivo não localizado, verifique");
    EXPECT_EQ(sink.messages[0].caption, "Arquivo");
    EXPECT_EQ(sink.messages[0].icon, MessageIcon::Warning);
  }
  EXPECT_EQ(runtime->database().params(), before);
  EXPECT_TRUE(runtime->database().connected());
}

TEST_F(DialogTest, TestConnectsToTheFixedPathOnThisComputersServer) {
  // A real Firebird server stands for this computer's in the second half; the
  // embedded engine of the first half ignores the password.
  testsupport::FirebirdServer server;
  server.adopt(database);
  settings.dbPassword = server.password();
  TfrmConfigConexao& d = openDialog();
  // Any existing file passes the existence check; the connection ignores it.
  testsupport::writeFile(root.file("any.txt"), "x");
  d.edtPath->setText(QString::fromStdString(root.file("any.txt")));

  // Nothing listens where this computer's server would be: one message, no details.
  d.computerName = [] { return std::string("127.0.0.1/") + std::to_string(testsupport::freePort()); };
  d.Button1->click();
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"Ocorreu uma Falha na configuração no Banco VORLA!"});
  EXPECT_FALSE(runtime->database().connected()) << "the shared connection stays closed";

  // The real Firebird server.
  d.computerName = [&] { return server.server(); };
  sink.messages.clear();
  d.Button1->click();
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"Teste efetuado com sucesso."});
  EXPECT_TRUE(runtime->database().connected());
  EXPECT_EQ(runtime->database().params().get("Server"), server.server());
  EXPECT_EQ(runtime->database().params().get("Database"), database);
  EXPECT_EQ(runtime->database().fControleServer("HOST"), "vendas.ventorax.ddns.net");
  runtime->database().disconnect();
}

TEST_F(DialogTest, SaveWritesTheConnectionFileEnablesStartAndCloses) {
  testsupport::writeFile(connectionFile(), "[VORLA]\r\nServer=old-host\r\nDatabase=old.fdb\r\n[OUTRA]\r\nX=1\r\n");
  TfrmConfigConexao& d = openDialog();
  EXPECT_EQ(d.edtPath->text(), "old.fdb");
  window->ButtonStart->setEnabled(false);
  d.edtPath->setText("/dados/novo banco.fdb");
  d.Button2->click();
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"Configuração salva com sucesso."});
  EXPECT_EQ(sink.messages[0].icon, MessageIcon::None);
  EXPECT_EQ(ini::read(connectionFile(), "VORLA", "Server"), TDM::NomeComputador());
  EXPECT_EQ(ini::read(connectionFile(), "VORLA", "Database"), "/dados/novo banco.fdb");
  EXPECT_EQ(ini::read(connectionFile(), "OUTRA", "X"), "1");
  EXPECT_TRUE(window->ButtonStart->isEnabled());
  EXPECT_FALSE(d.isVisible());

  // Reopening shows the path just saved; an empty box is saved as it is.
  d.show();
  EXPECT_EQ(d.edtPath->text(), "/dados/novo banco.fdb");
  d.edtPath->clear();
  d.Button2->click();
  EXPECT_EQ(ini::read(connectionFile(), "VORLA", "Database"), "");
}

TEST_F(DialogTest, SaveWithoutConnectionFileStoresNothingButStillSucceeds) {
  TfrmConfigConexao& d = openDialog();
  EXPECT_EQ(d.edtPath->text(), "");
  window->ButtonStart->setEnabled(false);
  d.edtPath->setText("/dados/VENTORAX.FDB");
  d.Button2->click();
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"Configuração salva com sucesso."});
  EXPECT_FALSE(std::filesystem::exists(connectionFile()));
  EXPECT_TRUE(window->ButtonStart->isEnabled());
  EXPECT_FALSE(d.isVisible());
}

}  // namespace

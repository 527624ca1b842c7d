/*
 * Sends fixed SQL to the database and turns the rows into dataset lists, or marks rows as
 * received. The downloads that return a list go through download(), which leases a slot for
 * reading, and the updates through command(), which leaves the slot and the repeats to runWrite.
 * Values from the client reach the SQL as bound parameters, not as part of its text. GetClientes
 * alone also depends on the switch file, which it reads again before choosing its statement.
 */
#include "service/CatalogueQueries.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "data/SwitchFile.h"
#include "data/TDM.h"
#include "data/WriteDeadline.h"
#include "service/QueryDatasets.h"

namespace vendas::catalogue {

const char* const kUsuarios =
    "SELECT ID AS VEN_ID,NOME AS VEN_APELIDO,VEN_APP_CHAVE,VEN_APP_BLOQ,SENHA FROM TBVENDEDORES WHERE ID=:ID";
const char* const kEmpresa =
    "SELECT RAZAO AS EMP_RAZAO,FANTASIA AS EMP_FANTASIA,CNPJ,REGIME,ESTADO AS UF FROM TBEMPRESA";
// The column list must stay the same as in kClientesVendedor, which differs only by its WHERE
// clause: GetClientes sends either one, and the receiver is not told which. The names are cut to
// 50 and 30 characters here, in the database.
const char* const kClientesTodos =
    "SELECT ID AS CLI_ID,substring(RAZAOSOCIAL FROM 1 FOR 50) AS CLI_RAZAO,substring(FANTASIA FROM 1 FOR 30) AS "
    "CLI_FANTASIA,CEP AS CLI_CEP,ENDERECO AS CLI_LOGRADOURO,NUMERO AS CLI_NRO,BAIRRO AS CLI_BAIRRO,CIDADE AS "
    "CLI_CIDADE,ESTADO AS CLI_UF,FONE1 AS CLI_TEL,FONE2 AS CLI_CEL,INSCRICAOESTADUAL AS CLI_INSC,CONTATO AS "
    "CLI_COMPRADOR,EMAIL AS CLI_EMAIL,CNPJCPF AS CLI_CNPJ,AUT1 AS CLI_INS,IDFORMA AS CLI_CVEND,0 AS "
    "CLI_CREDITO,IDTRANSP AS CLI_IDTRA,IDFORMA AS CLI_CTRANSP FROM TBCLIENTES";
const char* const kClientesVendedor =
    "SELECT ID AS CLI_ID,substring(RAZAOSOCIAL FROM 1 FOR 50) AS CLI_RAZAO,substring(FANTASIA FROM 1 FOR 30) AS "
    "CLI_FANTASIA,CEP AS CLI_CEP,ENDERECO AS CLI_LOGRADOURO,NUMERO AS CLI_NRO,BAIRRO AS CLI_BAIRRO,CIDADE AS "
    "CLI_CIDADE,ESTADO AS CLI_UF,FONE1 AS CLI_TEL,FONE2 AS CLI_CEL,INSCRICAOESTADUAL AS CLI_INSC,CONTATO AS "
    "CLI_COMPRADOR,EMAIL AS CLI_EMAIL,CNPJCPF AS CLI_CNPJ,AUT1 AS CLI_INS,IDFORMA AS CLI_CVEND,0 AS "
    "CLI_CREDITO,IDTRANSP AS CLI_IDTRA,IDFORMA AS CLI_CTRANSP FROM TBCLIENTES WHERE IDVENDEDOR=:ID";
// Leaves out products unless NENVIA is 'NAO' and EXCLU is 0; a null in either column also leaves
// the product out, as the comparison is then not true. Columns such as PROD_EMB and PROD_STATUS
// are constants, the same in every row.
const char* const kProdutos =
    "SELECT ID AS PROD_ID,SUBSTRING(DESCRICAO FROM 1 FOR 32) AS PROD_DESC,UNIDADE AS PROD_UN,MARCA AS "
    "PROD_MARCA,1 AS PROD_EMB,GRUPO AS PROD_CATEG,VENDA AS PROD_TAB1,ATACADO AS PROD_TAB2,VAREJO AS "
    "PROD_TAB3,PROMOCAO AS PROD_PROM,CODIGO AS PROD_CODART,GRUPO AS PROD_GRUPO,0 AS PROD_STATUS,1 AS "
    "PROD_CTRLEMB,ESTOQUE AS PROD_ESTOQ,0 AS PROD_CTRL_EMB,0 AS PROD_CTRL_ABRIR_EMB,0 AS PROD_FRAC_ESTOQUE,MINIMO "
    "AS PROD_CTRL_MIN,OBS AS PROD_DETALHES,0 AS PROD_IDIMG,DESCMAX AS PROD_DESCONTO,MEDIO AS PROD_MEDIO,CODLOJA AS "
    "PROD_CODLOJA,ALIQUOTA AS PRO_ALIQUOTA,CST,MVA,CSTPIS,PIS,COFINS,IPI FROM TBPRODUTO WHERE NENVIA='NAO' AND "
    "EXCLU=0";
// The same image column is selected under two names, so each row carries the picture twice; this
// weighs on the size of the encoded list.
const char* const kImagens =
    "SELECT ID AS IMG_ID,DESCRICAO AS IMG_NOME,IMAGEM AS IMG_BLOB_REF3,IMAGEM AS IMG_BLOB_REF1 FROM  TBPRODUTO "
    "WHERE IMAGEM IS NOT NULL";
const char* const kMVA = "SELECT    ID,       UF,       ALIQUOTA, IDPRODUTO FROM TBMVA";
const char* const kBancos =
    "SELECT ID AS BAN_ID,substring(DESCRICAO FROM 1 FOR 30) AS BAN_CARTEIRA,'S' AS BAN_VENDA,0 AS BAN_COMISSAO,"
    "'GRUPO 2' AS BAN_GRUPO,'A' AS BAN_STATUS,1 AS PARCELAS from TBFORMAPGTO";
const char* const kControles = "SELECT * FROM G_CTRL WHERE CTRL_SISTEMA='MOVIKA'";
// The LEFT JOIN keeps orders without a PED_NF row, with null in both NF columns. An order with
// several such rows appears once for each of them.
const char* const kPedidos =
    "SELECT           PED_DTSAI     ,  PED_NR        ,  PED_CCLI      ,  PED_IDMOVEL   ,  PED_TOTAL     ,  "
    "PED_STATUS    ,  PED_CANCELADO ,  NF_PED_NRPED  ,  NF_PED_NNF       FROM G_PED       LEFT JOIN PED_NF ON "
    "G_PED.PED_NR=NF_PED_NRPED WHERE PED_UPDATE='S'AND PED_CVEN=:IDVEN";

namespace {

using Binding = std::pair<const char*, std::string>;

// The common steps of a download: replace the statement's text, bind the parameters
// as text, open it and encode the whole result into a new list under the lease.
std::unique_ptr<TFDJSONDataSets> download(const DbCaller& db, const char* sql,
                                          std::initializer_list<Binding> bindings) {
  // The lease must outlive every use of q, which refers to a query inside the leased slot.
  Lease lease = db.dm.lease(LeaseUse::read, db.client);
  Query& q = lease->fQRY_SQL;
  // This function leaves the query open with its text in place, so a run starts by closing it and
  // clearing the text before adding its own.
  q.close();
  q.sqlClear();
  q.sqlAdd(sql);
  for (const auto& [name, value] : bindings) q.bind(name, Value::text(value));
  auto list = std::make_unique<TFDJSONDataSets>();
  q.open();
  // Reads the rows from the open query, so it has to come after open() and before the lease ends
  // on return.
  TFDJSONDataSetsWriter::ListAdd(*list, q);
  return list;
}

// Runs one UPDATE with its parameters bound as text; auto-commit stores it. The
// statement sets fixed values, so running it again gives the same rows: when the
// row is held by another writer (an upload reserving stock of the product, the
// ERP), runWrite runs it again once that writer is done, within the call's deadline.
void command(const DbCaller& db, const char* sql, std::initializer_list<Binding> bindings) {
  // The whole sequence from close to execute is inside the lambda, so a repeated run sets the text
  // and the parameters anew instead of relying on what the failed one left.
  runWrite(db, [&](Slot& slot) {
    Query& q = slot.fQRY_SQL;
    q.close();
    q.sqlClear();
    q.sqlAdd(sql);
    for (const auto& [name, value] : bindings) q.bind(name, Value::text(value));
    q.execute();
  });
}

}  // namespace

std::unique_ptr<TFDJSONDataSets> GetUsuarios(const DbCaller& db, const std::string& xIDUSU) {
  return download(db, kUsuarios, {{"ID", xIDUSU}});
}
std::unique_ptr<TFDJSONDataSets> GetEmpresa(const DbCaller& db) { return download(db, kEmpresa, {}); }

// Since the switch is read at each call, an edit of the file takes effect at the next download
// without a restart. With any value but "SIM", "sim" included, xIDUSU is ignored and all customers
// are sent.
std::unique_ptr<TFDJSONDataSets> GetClientes(const DbCaller& db, const std::string& xIDUSU) {
  LeConfiguracoes(db.dm);
  if (switchfile::cliVendedor() == "SIM") return download(db, kClientesVendedor, {{"ID", xIDUSU}});
  return download(db, kClientesTodos, {});
}

std::unique_ptr<TFDJSONDataSets> GetProdutos(const DbCaller& db) { return download(db, kProdutos, {}); }
std::unique_ptr<TFDJSONDataSets> GetImagens(const DbCaller& db) { return download(db, kImagens, {}); }
std::unique_ptr<TFDJSONDataSets> GetMVA(const DbCaller& db) { return download(db, kMVA, {}); }
std::unique_ptr<TFDJSONDataSets> GetBancos(const DbCaller& db) { return download(db, kBancos, {}); }

// Takes a slot like the other downloads but runs no statement; callers must accept the null
// pointer it returns.
std::unique_ptr<TFDJSONDataSets> GetParametros(const DbCaller& db) {
  Lease lease = db.dm.lease(LeaseUse::read, db.client);
  lease->fQRY_SQL.close();
  lease->fQRY_SQL.sqlClear();
  return nullptr;
}

std::unique_ptr<TFDJSONDataSets> GetControles(const DbCaller& db) { return download(db, kControles, {}); }
std::unique_ptr<TFDJSONDataSets> GetPedidos(const DbCaller& db, const std::string& xIDVEN) {
  return download(db, kPedidos, {{"IDVEN", xIDVEN}});
}

void PutClientes(const DbCaller& db, const std::string& xIDCLI) {
  command(db, "UPDATE G_CLI SET CLI_UPDATE='N' WHERE CLI_ID=:IDCLI", {{"IDCLI", xIDCLI}});
}
void PutProdutos(const DbCaller& db, const std::string& xIDPROD) {
  command(db, "UPDATE G_PROD SET PROD_UPDATE='N' WHERE PROD_ID=:IDPROD", {{"IDPROD", xIDPROD}});
}
void PutImagem(const DbCaller& db, const std::string& xIDIMG) {
  command(db, "UPDATE G_IMAGEM SET IMG_UPDATE='N' WHERE IMG_ID=:IDIMG", {{"IDIMG", xIDIMG}});
}
// One UPDATE stores key and token together, so a row cannot end up with the key of one call and
// the token of another. GetUsuarios later returns the key stored here as VEN_APP_CHAVE.
void PutDeviceRep(const DbCaller& db, const std::string& xIDREP, const std::string& xCHAVE, const std::string& xTOKEN) {
  command(db,
          "UPDATE TBVENDEDORES SET VEN_APP_CHAVE =:CHAVE,    VEN_APP_TOKEN =:TOKEN     WHERE ID =:IDVEN",
          {{"CHAVE", xCHAVE}, {"TOKEN", xTOKEN}, {"IDVEN", xIDREP}});
}

// Stores a value only when the read yields one, so a failed read does not reset the switch to a
// default.
void LeConfiguracoes(const TDM& dm) {
  if (auto value = switchfile::readValue(switchfile::path(dm.settings().root))) switchfile::setCliVendedor(*value);
}

}  // namespace vendas::catalogue

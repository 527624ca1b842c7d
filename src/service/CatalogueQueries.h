// The download and acknowledgement operations: each runs one fixed statement on a
// database slot leased for the calling client (DbCaller). A download encodes its whole result into the returned list
// before the slot goes back to the pool, so no other request can touch it meanwhile.
#pragma once

#include <memory>
#include <string>

#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

class TDM;
struct DbCaller;

namespace catalogue {

// The SQL texts, exactly as the statement receives them.
extern const char* const kUsuarios;
extern const char* const kEmpresa;
extern const char* const kClientesTodos;
extern const char* const kClientesVendedor;
extern const char* const kProdutos;
extern const char* const kImagens;
extern const char* const kMVA;
extern const char* const kBancos;
extern const char* const kControles;
extern const char* const kPedidos;

std::unique_ptr<TFDJSONDataSets> GetUsuarios(const DbCaller& db, const std::string& xIDUSU);
std::unique_ptr<TFDJSONDataSets> GetEmpresa(const DbCaller& db);
// Reads the switch file first (LeConfiguracoes) and sends only the representative's
// own customers when the switch value is exactly "SIM".
std::unique_ptr<TFDJSONDataSets> GetClientes(const DbCaller& db, const std::string& xIDUSU);
std::unique_ptr<TFDJSONDataSets> GetProdutos(const DbCaller& db);
std::unique_ptr<TFDJSONDataSets> GetImagens(const DbCaller& db);
std::unique_ptr<TFDJSONDataSets> GetMVA(const DbCaller& db);
std::unique_ptr<TFDJSONDataSets> GetBancos(const DbCaller& db);
// Closes and empties the statement; answers no list.
std::unique_ptr<TFDJSONDataSets> GetParametros(const DbCaller& db);
std::unique_ptr<TFDJSONDataSets> GetControles(const DbCaller& db);
std::unique_ptr<TFDJSONDataSets> GetPedidos(const DbCaller& db, const std::string& xIDVEN);

void PutClientes(const DbCaller& db, const std::string& xIDCLI);
void PutProdutos(const DbCaller& db, const std::string& xIDPROD);
void PutImagem(const DbCaller& db, const std::string& xIDIMG);
void PutDeviceRep(const DbCaller& db, const std::string& xIDREP, const std::string& xCHAVE, const std::string& xTOKEN);

// Refreshes CliVendedor from the switch file under the module's root; a missing
// file keeps the value.
void LeConfiguracoes(const TDM& dm);

}  // namespace catalogue
}  // namespace vendas

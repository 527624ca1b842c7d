// The download and acknowledgement operations: each runs one fixed statement on a
// leased database slot. A download encodes its whole result into the returned list
// before the slot goes back to the pool, so no other request can touch it meanwhile.
#pragma once

#include <memory>
#include <string>

#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

class TDM;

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

std::unique_ptr<TFDJSONDataSets> GetUsuarios(TDM& dm, const std::string& xIDUSU);
std::unique_ptr<TFDJSONDataSets> GetEmpresa(TDM& dm);
// Reads the switch file first (LeConfiguracoes) and sends only the representative's
// own customers when the switch value is exactly "SIM".
std::unique_ptr<TFDJSONDataSets> GetClientes(TDM& dm, const std::string& xIDUSU);
std::unique_ptr<TFDJSONDataSets> GetProdutos(TDM& dm);
std::unique_ptr<TFDJSONDataSets> GetImagens(TDM& dm);
std::unique_ptr<TFDJSONDataSets> GetMVA(TDM& dm);
std::unique_ptr<TFDJSONDataSets> GetBancos(TDM& dm);
// Closes and empties the statement; answers no list.
std::unique_ptr<TFDJSONDataSets> GetParametros(TDM& dm);
std::unique_ptr<TFDJSONDataSets> GetControles(TDM& dm);
std::unique_ptr<TFDJSONDataSets> GetPedidos(TDM& dm, const std::string& xIDVEN);

void PutClientes(TDM& dm, const std::string& xIDCLI);
void PutProdutos(TDM& dm, const std::string& xIDPROD);
void PutImagem(TDM& dm, const std::string& xIDIMG);
void PutDeviceRep(TDM& dm, const std::string& xIDREP, const std::string& xCHAVE, const std::string& xTOKEN);

// Refreshes CliVendedor from the switch file under the module's root; a missing
// file keeps the value.
void LeConfiguracoes(const TDM& dm);

}  // namespace catalogue
}  // namespace vendas

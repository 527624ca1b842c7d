// The server-method class: every public operation of TServerMethods1 is a remote
// operation that the mobile clients call over HTTP (see DSContract.h).
//
// One instance exists per session and serves every call of that session, one call
// at a time. The operation table (operations()) lists every operation in
// declaration order with its parameter and result types and a thunk that converts
// the contract layer's argument values into the member function's typed arguments.
// To add an operation: declare the member function, then add one line to the
// table in TServerMethods1.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/Value.h"
#include "service/wire/MemTable.h"
#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

// The value types that cross the remote-call contract.
enum class DSType { None, Text, DateTime, DataSetList, Int32, Boolean };

// One argument as the contract layer fills it; only the member of its type is used.
// A null argument is an empty text, the zero date-time, or no list.
struct DSArgument {
  DSType type = DSType::None;
  std::string text;
  DateTime dateTime;
  std::unique_ptr<TFDJSONDataSets> list;
};

// An operation's result; only the member of its type is used.
struct DSResult {
  DSType type = DSType::None;
  std::string text;
  int32_t int32 = 0;
  bool boolean = false;
  std::unique_ptr<TFDJSONDataSets> list;
};

class TServerMethods1;
struct DbCaller;

struct DSParameter {
  const char* name;
  DSType type;
};

struct DSOperation {
  std::string name;  // "EchoString"
  std::vector<DSParameter> parameters;
  DSType result = DSType::None;
  // Computes its result from its arguments alone: no database, nothing of the
  // session's instance, no wait. Such a call may run where it is received.
  bool pure = false;
  // For a pure operation: the most bytes it holds while it runs (its result
  // included) per byte of its text arguments.
  unsigned workPerArgumentByte = 0;
  // Calls the operation. REQUIRES: args.size() == parameters.size(), each of its type.
  DSResult (*invoke)(TServerMethods1& self, std::vector<DSArgument>& args) = nullptr;
};

class TDM;

class TServerMethods1 {
 public:
  // `database` is the database module the operations lease their attachments from
  // (the runtime's; null when there is none: every database operation then fails).
  explicit TServerMethods1(TDM* database);
  ~TServerMethods1();
  TServerMethods1(const TServerMethods1&) = delete;
  TServerMethods1& operator=(const TServerMethods1&) = delete;

  // The class name the clients use in their paths.
  static constexpr const char* ClassName = "TServerMethods1";
  // Every operation, in declaration order.
  static const std::vector<DSOperation>& operations();

  // The table into which an upload is copied; emptied when its operation ends.
  MemTable memAuxiliar;
  // The client key of the request whose call the instance runs (HttpRequest::client),
  // set by the contract layer before each call: the database module counts the
  // call's leases against that client's fair share.
  std::string client;
  // When the request whose call the instance runs was in whole (HttpRequest::received).
  std::chrono::steady_clock::time_point received{};

  // --- operations, in declaration order -----------------------------------
  std::string EchoString(const std::string& Value);
  std::string ReverseString(const std::string& Value);
  std::unique_ptr<TFDJSONDataSets> GetUsuarios(const std::string& xIDUSU);
  std::unique_ptr<TFDJSONDataSets> GetEmpresa();
  std::unique_ptr<TFDJSONDataSets> GetClientes(const std::string& xIDUSU, const std::string& xTODOS,
                                               const DateTime& xLastUpdate);
  std::unique_ptr<TFDJSONDataSets> GetProdutos(const std::string& xTODOS, const DateTime& xLastUpdate);
  std::unique_ptr<TFDJSONDataSets> GetImagens(const std::string& xTODOS, const DateTime& xLastUpdate);
  std::unique_ptr<TFDJSONDataSets> GetMVA();
  void PutClientes(const std::string& xIDCLI);
  void PutProdutos(const std::string& xIDPROD);
  void PutImagem(const std::string& xIDIMG);
  void PutDeviceRep(const std::string& xIDREP, const std::string& xCHAVE, const std::string& xTOKEN);
  std::unique_ptr<TFDJSONDataSets> GetBancos();
  std::unique_ptr<TFDJSONDataSets> GetParametros();
  std::unique_ptr<TFDJSONDataSets> GetControles();
  std::unique_ptr<TFDJSONDataSets> GetPedidos(const std::string& xIDVEN);
  // The lists received are owned by the caller and freed after the call; null for no list.
  int32_t PutPedido(TFDJSONDataSets* APed);
  bool PutItens(TFDJSONDataSets* AItem, const std::string& xIDPED);
  void LeConfiguracoes();

 private:
  // The database module; throws when the instance has none.
  TDM& database() const;
  TDM* const database_;
  DbCaller caller() const;
};

}  // namespace vendas

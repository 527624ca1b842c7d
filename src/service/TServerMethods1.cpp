#include "service/TServerMethods1.h"

#include <algorithm>
#include <stdexcept>

#include "data/TDM.h"
#include "data/WriteDeadline.h"
#include "service/CatalogueQueries.h"
#include "service/OrderIntake.h"
#include "text/Text.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Operation table machinery: the parameter and result types of each entry are
// read from the member function's signature, so the table cannot disagree with
// the declarations.

namespace {

template <class T>
struct ArgTraits;
template <>
struct ArgTraits<const std::string&> {
  static constexpr DSType type = DSType::Text;
  static const std::string& get(DSArgument& a) { return a.text; }
};
template <>
struct ArgTraits<const DateTime&> {
  static constexpr DSType type = DSType::DateTime;
  static const DateTime& get(DSArgument& a) { return a.dateTime; }
};
template <>
struct ArgTraits<TFDJSONDataSets*> {
  static constexpr DSType type = DSType::DataSetList;
  static TFDJSONDataSets* get(DSArgument& a) { return a.list.get(); }
};

template <class R>
struct ResultTraits;
template <>
struct ResultTraits<void> {
  static constexpr DSType type = DSType::None;
};
template <>
struct ResultTraits<std::string> {
  static constexpr DSType type = DSType::Text;
  static void put(DSResult& r, std::string v) { r.text = std::move(v); }
};
template <>
struct ResultTraits<int32_t> {
  static constexpr DSType type = DSType::Int32;
  static void put(DSResult& r, int32_t v) { r.int32 = v; }
};
template <>
struct ResultTraits<bool> {
  static constexpr DSType type = DSType::Boolean;
  static void put(DSResult& r, bool v) { r.boolean = v; }
};
template <>
struct ResultTraits<std::unique_ptr<TFDJSONDataSets>> {
  static constexpr DSType type = DSType::DataSetList;
  static void put(DSResult& r, std::unique_ptr<TFDJSONDataSets> v) { r.list = std::move(v); }
};

template <auto Method>
struct Thunk;

template <class R, class... A, R (TServerMethods1::*Method)(A...)>
struct Thunk<Method> {
  static constexpr size_t arity = sizeof...(A);
  static constexpr DSType resultType = ResultTraits<R>::type;

  static DSResult invoke(TServerMethods1& self, std::vector<DSArgument>& args) {
    return call(self, args, std::index_sequence_for<A...>{});
  }

  template <size_t... I>
  static DSResult call(TServerMethods1& self, std::vector<DSArgument>& args, std::index_sequence<I...>) {
    DSResult result;
    result.type = ResultTraits<R>::type;
    if constexpr (std::is_void_v<R>) {
      (self.*Method)(ArgTraits<A>::get(args[I])...);
    } else {
      ResultTraits<R>::put(result, (self.*Method)(ArgTraits<A>::get(args[I])...));
    }
    return result;
  }

  static std::vector<DSParameter> parameters(const std::array<const char*, arity>& names) {
    const DSType types[] = {ArgTraits<A>::type..., DSType::None};
    std::vector<DSParameter> out;
    for (size_t i = 0; i < arity; ++i) out.push_back({names[i], types[i]});
    return out;
  }
};

template <auto Method, size_t N>
DSOperation operation(const char* name, const char* const (&names)[N]) {
  using T = Thunk<Method>;
  static_assert(N == T::arity + 1, "one parameter name per parameter, then nullptr");
  std::array<const char*, T::arity> list{};
  for (size_t i = 0; i < T::arity; ++i) list[i] = names[i];
  return DSOperation{name, T::parameters(list), T::resultType, false, 0, &T::invoke};
}

// The entry of a pure operation, holding at most `workPerArgumentByte` bytes per
// byte of its text arguments while it runs.
DSOperation pure(DSOperation entry, unsigned workPerArgumentByte) {
  entry.pure = true;
  entry.workPerArgumentByte = workPerArgumentByte;
  return entry;
}

}  // namespace

const std::vector<DSOperation>& TServerMethods1::operations() {
  using S = TServerMethods1;
  static const std::vector<DSOperation> table = [] {
    std::vector<DSOperation> t;
    // Echo: its copy of the value. Reverse: the value's UTF-16 code units (two bytes
    // each, at most one per byte) and its result (at most three bytes per byte: an
    // invalid byte comes back as U+FFFD).
    t.push_back(pure(operation<&S::EchoString>("EchoString", {"Value", nullptr}), 1));
    t.push_back(pure(operation<&S::ReverseString>("ReverseString", {"Value", nullptr}), 5));
    t.push_back(operation<&S::GetUsuarios>("GetUsuarios", {"xIDUSU", nullptr}));
    t.push_back(operation<&S::GetEmpresa>("GetEmpresa", {nullptr}));
    t.push_back(operation<&S::GetClientes>("GetClientes", {"xIDUSU", "xTODOS", "xLastUpdate", nullptr}));
    t.push_back(operation<&S::GetProdutos>("GetProdutos", {"xTODOS", "xLastUpdate", nullptr}));
    t.push_back(operation<&S::GetImagens>("GetImagens", {"xTODOS", "xLastUpdate", nullptr}));
    t.push_back(operation<&S::GetMVA>("GetMVA", {nullptr}));
    t.push_back(operation<&S::PutClientes>("PutClientes", {"xIDCLI", nullptr}));
    t.push_back(operation<&S::PutProdutos>("PutProdutos", {"xIDPROD", nullptr}));
    t.push_back(operation<&S::PutImagem>("PutImagem", {"xIDIMG", nullptr}));
    t.push_back(operation<&S::PutDeviceRep>("PutDeviceRep", {"xIDREP", "xCHAVE", "xTOKEN", nullptr}));
    t.push_back(operation<&S::GetBancos>("GetBancos", {nullptr}));
    t.push_back(operation<&S::GetParametros>("GetParametros", {nullptr}));
    t.push_back(operation<&S::GetControles>("GetControles", {nullptr}));
    t.push_back(operation<&S::GetPedidos>("GetPedidos", {"xIDVEN", nullptr}));
    t.push_back(operation<&S::PutPedido>("PutPedido", {"APed", nullptr}));
    t.push_back(operation<&S::PutItens>("PutItens", {"AItem", "xIDPED", nullptr}));
    t.push_back(operation<&S::LeConfiguracoes>("LeConfiguracoes", {nullptr}));
    return t;
  }();
  return table;
}

TServerMethods1::TServerMethods1(TDM* database) : database_(database) {}
TServerMethods1::~TServerMethods1() = default;

// ---------------------------------------------------------------------------
// Echo operations

std::string TServerMethods1::EchoString(const std::string& Value) { return Value; }

// Reverses by UTF-16 code unit: a character outside the basic plane comes out with
// its two halves swapped (kept as lone halves, written as two \u escapes).
std::string TServerMethods1::ReverseString(const std::string& Value) {
  std::u16string units = text::utf8ToUtf16(Value, text::LoneHalf::keep);
  std::reverse(units.begin(), units.end());
  size_t length = 0;  // allocated once, at its size
  for (char16_t unit : units) length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  std::string out;
  out.reserve(length);
  for (char16_t unit : units) text::appendUtf8(out, unit);
  return out;
}

// ---------------------------------------------------------------------------
// Catalogue, acknowledgement and intake operations: each runs on a database slot
// leased from the module for the whole of its work.

TDM& TServerMethods1::database() const {
  if (!database_) throw std::runtime_error("The database module is not available");
  return *database_;
}

// The database module as this call's client reaches it.
DbCaller TServerMethods1::caller() const { return DbCaller(database(), client, received); }

namespace {

// This unit's source path as the assertion message names it (from the source tree's root).
std::string unitPath() {
  std::string path = __FILE__;
  size_t at = path.rfind("src/");
  if (at == std::string::npos) at = path.rfind("src\\");
  return at == std::string::npos ? path : path.substr(at);
}

// Empties memAuxiliar when the upload operation that filled it ends, however it
// ends: the operation has read it by then, and the session keeps nothing of an
// upload between its calls.
class UploadScope {
 public:
  explicit UploadScope(MemTable& table) : table_(table) {}
  ~UploadScope() { table_ = MemTable(); }
  UploadScope(const UploadScope&) = delete;
  UploadScope& operator=(const UploadScope&) = delete;

 private:
  MemTable& table_;
};

}  // namespace

std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetUsuarios(const std::string& xIDUSU) {
  return catalogue::GetUsuarios(caller(), xIDUSU);
}
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetEmpresa() { return catalogue::GetEmpresa(caller()); }
// xTODOS and xLastUpdate are accepted (and converted by the contract) but do not filter.
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetClientes(const std::string& xIDUSU, const std::string&,
                                                              const DateTime&) {
  return catalogue::GetClientes(caller(), xIDUSU);
}
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetProdutos(const std::string&, const DateTime&) {
  return catalogue::GetProdutos(caller());
}
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetImagens(const std::string&, const DateTime&) {
  return catalogue::GetImagens(caller());
}
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetMVA() { return catalogue::GetMVA(caller()); }
void TServerMethods1::PutClientes(const std::string& xIDCLI) { catalogue::PutClientes(caller(), xIDCLI); }
void TServerMethods1::PutProdutos(const std::string& xIDPROD) { catalogue::PutProdutos(caller(), xIDPROD); }
void TServerMethods1::PutImagem(const std::string& xIDIMG) { catalogue::PutImagem(caller(), xIDIMG); }
void TServerMethods1::PutDeviceRep(const std::string& xIDREP, const std::string& xCHAVE, const std::string& xTOKEN) {
  catalogue::PutDeviceRep(caller(), xIDREP, xCHAVE, xTOKEN);
}
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetBancos() { return catalogue::GetBancos(caller()); }
// Builds no list: the reply carries null as its result.
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetParametros() { return catalogue::GetParametros(caller()); }
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetControles() { return catalogue::GetControles(caller()); }
std::unique_ptr<TFDJSONDataSets> TServerMethods1::GetPedidos(const std::string& xIDVEN) {
  return catalogue::GetPedidos(caller(), xIDVEN);
}
int32_t TServerMethods1::PutPedido(TFDJSONDataSets* APed) {
  const UploadScope upload(memAuxiliar);
  return intake::PutPedido(caller(), memAuxiliar, APed, unitPath());
}
bool TServerMethods1::PutItens(TFDJSONDataSets* AItem, const std::string& xIDPED) {
  const UploadScope upload(memAuxiliar);
  return intake::PutItens(caller(), memAuxiliar, AItem, xIDPED, unitPath());
}
void TServerMethods1::LeConfiguracoes() { catalogue::LeConfiguracoes(database()); }

}  // namespace vendas

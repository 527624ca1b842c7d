// Builds dataset-list JSON bodies the way a mobile client uploads them: one
// in-memory table with unchanged rows, saved as a binary dataset image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "text/Text.h"

namespace fixtures {

struct UploadColumn {
  std::string name;
  vendas::image::DataType type;  // dtWideString, dtAnsiString, dtInt32, dtDouble, dtMemo
};

// One value per column: nullopt is NULL; numbers are written as their text.
using UploadRow = std::vector<std::optional<std::string>>;

// The columns a mobile client's order header upload carries (PutPedido); `obs` is
// the type PED_OBS travels as (text, or a memo in apps that send long notes).
inline std::vector<UploadColumn> orderHeaderColumns(vendas::image::DataType obs = vendas::image::dtWideString) {
  using namespace vendas::image;
  return {{"PED_ID", dtWideString},    {"PED_IDCLI", dtWideString}, {"CLI_CVEND", dtWideString},
          {"CLI_IDTRA", dtWideString}, {"PED_IDBAN", dtWideString}, {"PED_TABN", dtWideString},
          {"AGENTE", dtWideString},    {"PRAZO", dtWideString},     {"PED_TPEDIDO", dtDouble},
          {"PED_OBS", obs},            {"PED_ITEM", dtInt32}};
}

// The columns of a mobile client's order item upload (PutItens).
inline const std::vector<UploadColumn> kItemColumns = {
    {"ITE_IDPRO", vendas::image::dtWideString}, {"ITE_VUNIT", vendas::image::dtDouble},
    {"ITE_QTD", vendas::image::dtDouble},       {"ITE_SUB", vendas::image::dtDouble},
    {"ITE_PROMOCAO", vendas::image::dtWideString}, {"ITE_DESCONTO", vendas::image::dtDouble},
    {"ITE_TABX", vendas::image::dtWideString},  {"ITE_VTAB", vendas::image::dtDouble}};

inline std::string uploadImage(const std::vector<UploadColumn>& columns, const std::vector<UploadRow>& rows) {
  using namespace vendas::image;
  MemoryImageSink sink;
  ImageWriter w(sink);
  std::vector<Column> cols;
  for (size_t i = 0; i < columns.size(); ++i) {
    Column c;
    c.name = c.sourceName = columns[i].name;
    c.sourceId = int32_t(i + 1);
    c.dataType = columns[i].type;
    c.size = (c.dataType == dtWideString || c.dataType == dtAnsiString) ? 100 : 0;
    c.attrs = caAllowNull | (IsLateType(c.dataType) ? caBlobData : caSearchable);
    c.originColName = c.name;
    cols.push_back(c);
  }
  ManagerProps manager;
  manager.updatesRegistry = true;
  TableProps table;
  table.name = "FDMemTable1";
  w.begin(manager, table, cols);
  uint32_t id = 0;
  for (const auto& row : rows) {
    w.beginRow(id++);
    w.beginValues(ValueSet::Original);
    for (int col : w.passOrder()) {
      const auto& v = row[size_t(col)];
      if (!v) continue;
      switch (columns[size_t(col)].type) {
        case dtInt32: w.putInt32(col, std::stoi(*v)); break;
        case dtDouble: w.putDouble(col, std::stod(*v)); break;
        case dtWideString:
        case dtWideMemo: {
          std::string utf16;
          vendas::text::appendUtf16leFromUtf8(utf16, *v);
          w.putBytes(col, utf16);
          break;
        }
        default: w.putBytes(col, *v); break;
      }
    }
    w.endValues();
    w.endRow();
  }
  w.finish(uint32_t(rows.size()));
  return sink.image;
}

// The list node holding the given encoded datasets, one entry each.
inline nlohmann::json listNode(const std::vector<std::string>& images) {
  using nlohmann::json;
  json members = json::array();
  int id = 3;
  for (const auto& img : images) {
    members.push_back({{"type", "System.JSON.TJSONPair"},
                       {"id", id},
                       {"fields",
                        {{"FJsonString",
                          {{"type", "System.JSON.TJSONString"}, {"id", id + 1},
                           {"fields", {{"FValue", "FDMemTable1"}, {"FIsNull", false}, {"FOwned", true}}}}},
                         {"FJsonValue",
                          {{"type", "System.JSON.TJSONString"}, {"id", id + 2},
                           {"fields",
                            {{"FValue", vendas::EncodeDataset(img)}, {"FIsNull", false}, {"FOwned", true}}}}},
                         {"FOwned", true}}}});
    id += 3;
  }
  return {{"type", "Data.FireDACJSONReflect.TFDJSONDataSets"},
          {"id", 1},
          {"fields",
           {{"FDataSets",
             {{"type", "System.JSON.TJSONObject"}, {"id", 2}, {"fields", {{"FMembers", members}, {"FOwned", true}}}}}}}};
}

inline std::unique_ptr<vendas::TFDJSONDataSets> uploadList(const std::vector<UploadColumn>& columns,
                                                           const std::vector<UploadRow>& rows) {
  return vendas::readListNode(listNode({uploadImage(columns, rows)}));
}

}  // namespace fixtures

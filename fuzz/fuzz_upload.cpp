// The whole upload path from generated input: binary images built from their
// grammar (then mutated), wrapped in a dataset-list body built from its grammar,
// posted to the order uploads through the remote-call layer, and read the way
// the intakes bind rows (every value of every row), with no database. The two
// image readers must agree: what the full reader reads, the intakes' reader
// reads the same, value for value.
#include <cstdlib>

#include "FuzzSupport.h"
#include "Generators.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"

namespace {

using namespace vendas;

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "fuzz check failed: the readers disagree: %s\n", what);
  std::abort();
}

bool same(const std::optional<MemValue>& a, const std::optional<MemValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->text == b->text && a->isNumber == b->isNumber && a->isBytes == b->isBytes &&
         (a->number == b->number || (a->number != a->number && b->number != b->number));
}

// Reads an image with both readers and compares the first table's rows.
void compareReaders(const std::string& img) {
  image::Image full;
  try {
    full = image::ReadImage(img);
  } catch (const std::runtime_error&) {
    try {
      image::ReadMemTable(img);
    } catch (const std::runtime_error&) {
      return;
    }
    disagree("only the intakes' reader accepts the image");
  }
  MemTable m;
  try {
    m = image::ReadMemTable(img);
  } catch (const std::runtime_error&) {
    if (full.tables.empty()) return;
    disagree("only the full reader accepts the image");
  }
  const image::Table& t = full.tables.at(0);
  if (m.columns.size() != t.columns.size()) disagree("column count");
  size_t r = 0;
  for (const image::Row& row : t.rows) {
    if (row.state == image::rsDeleted) continue;
    if (r >= m.rows.size()) disagree("row count");
    const auto& values = row.current() ? row.current() : row.original();
    for (size_t col = 0; col < t.columns.size(); ++col) {
      // A malformed value (a BCD digit that is no digit) is refused by both, when read.
      std::optional<MemValue> expected, actual;
      bool expectedRefused = false, actualRefused = false;
      try {
        if (values && (*values)[col]) expected = image::ToMemValue(t.columns[col].dataType, *(*values)[col]);
      } catch (const std::runtime_error&) {
        expectedRefused = true;
      }
      try {
        actual = m.rows[r][col];
      } catch (const std::runtime_error&) {
        actualRefused = true;
      }
      if (expectedRefused != actualRefused) disagree("a malformed value");
      if (!expectedRefused && !same(actual, expected)) disagree("a value");
    }
    ++r;
  }
  if (r != m.rows.size()) disagree("row count");
}

// Every value of every row of the one dataset, as the intakes bind them.
void readAsTheIntakesDo(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return;
  const bool wrapped = parsed.is_object() && parsed.contains("_parameters") && parsed["_parameters"].is_array() &&
                       !parsed["_parameters"].empty();
  try {
    InflateBudget budget;
    const auto list = readListNode(wrapped ? parsed["_parameters"][0] : parsed, budget, 1);
    if (TFDJSONDataSetsReader::GetListCount(list.get()) != 1) return;
    const MemTable& table = TFDJSONDataSetsReader::GetListValue(list.get(), 0);
    size_t bytes = 0;
    for (const MemRow row : table.rows)
      for (size_t col = 0; col < row.size(); ++col)
        if (const auto v = row[col]) bytes += v->text.size();
    if (bytes > size_t(64) << 20) std::abort();  // values come from an image within the cap
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Choices c(data, size);
  std::vector<std::string> encoded;
  for (uint32_t k = c.chance(90) ? 1 : 2; k > 0; --k) {
    std::string img = fuzzing::ImageGenerator(c).image();
    fuzzing::mutate(c, img);
    compareReaders(img);
    encoded.push_back(EncodeDataset(img));
  }
  const nlohmann::ordered_json list = fuzzing::ListGenerator(c, encoded).list();
  std::string body = c.chance(15) ? nlohmann::ordered_json{{"_parameters", {list, "1006"}}}.dump() : list.dump();
  if (c.chance(5)) fuzzing::mutate(c, body);

  readAsTheIntakesDo(body);
  HttpRequest request;
  request.method = c.chance(50) ? "POST" : "PUT";
  request.target = c.chance(50) ? "/datasnap/rest/TServerMethods1/%22PutPedido%22"
                                : "/datasnap/rest/TServerMethods1/%22PutItens%22/1006";
  request.body = std::move(body);
  request.remoteAddress = "127.0.0.1";
  fuzzing::answer(request);
  return 0;
}

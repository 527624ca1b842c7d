#include "service/DSContract.h"

#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "data/TDM.h"
#include "service/CallMemory.h"

#include "service/wire/JsonText.h"
#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Messages of the contract

namespace {

constexpr const char* kInvalidFormat =
    "Invalid request format. /className/methodName and eventual parameters expected.";
constexpr const char* kNotJson = "Message content is not a valid JSON value.";
constexpr const char* kSessionExpiredBody =
    "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}";

// JSON bodies nested deeper than this are refused before parsing, so a hostile
// body cannot exhaust the stack of the parser or of the code that walks the value.
constexpr int kMaxJsonDepth = 256;
// Nor is a body of more values than this parsed: a parsed value costs about a
// hundred bytes besides its text, so a body of many small values ("[{},{},...]")
// would take tens of times its size. A dataset list uses about twenty values per
// dataset; the texts themselves (the encoded datasets) cost their own size.
constexpr size_t kMaxJsonValues = 10000;

std::string methodNotFound(const std::string& name) { return name + " method not found in the server method list"; }

std::string consumedOnly(const std::string& name, size_t filled, size_t given) {
  return "Server method " + name + " consumed only " + std::to_string(filled) + " input parameters out of " +
         std::to_string(given) + ". Either call with more parameters or change method definition.";
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument readers

namespace {

// Reads 1..maxDigits decimal digits at text[pos]; advances pos. False when none.
bool readNumber(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int& value) {
  size_t count = 0;
  value = 0;
  while (pos < text.size() && count < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos, ++count;
  }
  return count >= minDigits;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct JsonShape {
  int depth = 0;      // deepest nesting of arrays and objects
  size_t values = 1;  // at least the number of values (and member names) it holds
};

// Scans a JSON text for its nesting and the number of its values, without parsing it.
JsonShape jsonShape(std::string_view text) {
  JsonShape shape;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
      ++shape.values;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' || c == ':') {
      ++shape.values;
    }
  }
  return shape;
}

// What a parsed body costs at most: its texts again, and each of its values.
constexpr uint64_t kParsedValueBytes = 128;

// Parses a request body, counting what the parsed value costs in `parsed` first.
nlohmann::json parseBody(const std::string& body, MemoryHold& parsed) {
  const JsonShape shape = jsonShape(body);
  if (shape.depth > kMaxJsonDepth) throw DSError(kNotJson);
  if (shape.values > kMaxJsonValues)
    throw DSError("The request body holds more than " + std::to_string(kMaxJsonValues) + " JSON values");
  parsed.set(body.size() + shape.values * kParsedValueBytes);
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw DSError(kNotJson);
  }
}

void fillFromUrl(DSArgument& arg, const DSParameter& parameter, const std::string& text) {
  if (text == "null") return;  // null: the argument keeps its empty value
  switch (parameter.type) {
    case DSType::Text: arg.text = text; return;
    case DSType::DateTime: arg.dateTime = readDateTimeArgument(text); return;
    default:
      throw DSError(std::string("Parameter ") + parameter.name + " cannot be given in the URL");
  }
}

// `budget` is what the request's encoded datasets may still inflate to. A text is
// moved out of the parsed body, not copied.
void fillFromJson(DSArgument& arg, const DSParameter& parameter, nlohmann::json& value, InflateBudget& budget) {
  if (value.is_null()) return;
  switch (parameter.type) {
    case DSType::Text:
      if (value.is_string()) arg.text = std::move(value.get_ref<std::string&>());
      else if (value.is_number() || value.is_boolean()) arg.text = value.dump();
      else throw DSError(std::string("Parameter ") + parameter.name + " expects a text value");
      return;
    case DSType::DateTime:
      if (!value.is_string()) throw DSError(std::string("Parameter ") + parameter.name + " expects a date and time");
      arg.dateTime = readDateTimeArgument(value.get<std::string>());
      return;
    case DSType::DataSetList:
      // Every list the server receives must hold exactly one dataset: a second
      // one is counted, not decoded (the operation refuses the count).
      arg.list = readListNode(value, budget, 1);
      return;
    default:
      throw DSError(std::string("Parameter ") + parameter.name + " has a type that cannot be received");
  }
}

}  // namespace

DateTime readDateTimeArgument(const std::string& text) {
  const auto fail = [&]() -> DateTime { throw DSError("'" + text + "' is not a valid date and time"); };
  std::string_view s = text;
  size_t pos = 0;
  DateTime result;
  int year = 0, month = 0, day = 0;
  if (!readNumber(s, pos, 4, 4, year) || !expect(s, pos, '-') || !readNumber(s, pos, 1, 2, month) ||
      !expect(s, pos, '-') || !readNumber(s, pos, 1, 2, day))
    return fail();
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return fail();
  result.date = Date{year, month, day};
  if (pos == s.size()) return result;
  int hour = 0, minute = 0, second = 0;
  if (!expect(s, pos, ' ') || !readNumber(s, pos, 1, 2, hour) || !expect(s, pos, ':') ||
      !readNumber(s, pos, 1, 2, minute) || !expect(s, pos, ':') || !readNumber(s, pos, 1, 2, second))
    return fail();
  if (hour > 23 || minute > 59 || second > 59) return fail();
  result.hour = hour, result.minute = minute, result.second = second;
  if (pos == s.size()) return result;
  if (!expect(s, pos, '.')) return fail();
  int fraction = 0, digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) {
    if (digits < 4) fraction = fraction * 10 + (s[pos] - '0');
    ++pos, ++digits;
  }
  if (digits == 0 || pos != s.size()) return fail();
  for (int d = digits; d < 4; ++d) fraction *= 10;
  result.fraction10k = fraction;
  return result;
}

std::vector<std::string> splitRestSegments(std::string_view rest) {
  std::vector<std::string> segments;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    segments.push_back(segment.find('%') == std::string_view::npos ? std::string(segment) : percentDecode(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// ---------------------------------------------------------------------------
// Reply writer

namespace {
// The bytes of a reply around its result: {"result":[ and ]}.
constexpr size_t kResultFrameBytes = 13;
}  // namespace

std::string writeResultReply(const DSResult& result) {
  std::string out;
  if (result.type == DSType::Text) out.reserve(kResultFrameBytes + jsonStringLength(result.text));  // its size
  out += "{\"result\":[";
  switch (result.type) {
    case DSType::None: break;
    case DSType::Text: appendJsonString(out, result.text); break;
    case DSType::Int32: out += std::to_string(result.int32); break;
    case DSType::Boolean: out += result.boolean ? "true" : "false"; break;
    case DSType::DataSetList: writeListNode(out, result.list.get()); break;
    case DSType::DateTime: throw DSError("A date-time result cannot be written");
  }
  out += "]}";
  return out;
}

void writeResultReply(const DSResult& result, ReplyText& out) {
  if (result.type != DSType::DataSetList) return out.append(writeResultReply(result));
  out.append("{\"result\":[");
  writeListNode(out, result.list.get());
  out.append("]}");
}

// ---------------------------------------------------------------------------
// Failures as the log shows them

Failure failureOf(const std::exception& e) {
  if (const auto* db = dynamic_cast<const DbError*>(&e)) {
    Failure failure;
    switch (db->fault()) {
      case DbFault::connectionLost: failure = Failure(Failure::Kind::database, "connection lost"); break;
      case DbFault::lockTimeout: failure = Failure(Failure::Kind::database, "gave up waiting for a locked row"); break;
      case DbFault::deadlock: failure = Failure(Failure::Kind::database, "deadlock"); break;
      case DbFault::updateConflict: failure = Failure(Failure::Kind::database, "update conflict"); break;
      case DbFault::other:
        failure = db->engineCodes().empty()
                      ? Failure(Failure::Kind::database, "the database module refused a value or a step")
                      : Failure(Failure::Kind::database, "the database refused the work");
        break;
    }
    failure.setEngineReport(db->sqlCode(), db->engineCodes());
    return failure;
  }
  if (dynamic_cast<const DSError*>(&e)) return Failure(Failure::Kind::request, "the call or its arguments are not valid");
  if (dynamic_cast<const nlohmann::json::exception*>(&e))
    return Failure(Failure::Kind::request, "the request body is not valid JSON for the call");
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Failure(Failure::Kind::memory, "out of memory");
  if (dynamic_cast<const std::logic_error*>(&e))
    return Failure(Failure::Kind::request, "a value of the request is out of range or invalid");
  return Failure(Failure::Kind::internal, "the operation failed");
}

// ---------------------------------------------------------------------------
// Request handling

namespace {

HttpResponse jsonResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.contentType = "application/json";
  response.body = std::move(body);
  return response;
}

HttpResponse plainResponse(int status, std::string reason, std::string body, FixedText why) {
  HttpResponse response;
  response.status = status;
  response.failure = Failure(Failure::Kind::refused, why);
  response.reason = std::move(reason);
  if (!body.empty()) response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

// The query string as decoded name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> queryParameters(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view item(query.data() + start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      out.emplace_back(percentDecode(item.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The "dssession" item of a Pragma header value ("name=value" items separated by ",").
std::string pragmaSession(const std::string& pragma) {
  size_t start = 0;
  while (start < pragma.size()) {
    size_t end = pragma.find(',', start);
    if (end == std::string::npos) end = pragma.size();
    const std::string item = pragma.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && iequals(trim(std::string_view(item).substr(0, eq)), "dssession"))
      return trim(std::string_view(item).substr(eq + 1));
    start = end + 1;
  }
  return {};
}

bool isSessionParameter(const std::string& name) { return iequals(name, "SESSIONID") || iequals(name, "SID"); }

}  // namespace

const char* methodPrefix(const std::string& method) {
  if (method == "POST") return "update";
  if (method == "PUT") return "accept";
  if (method == "DELETE") return "cancel";
  return "";
}

namespace {

bool isQuoted(std::string_view methodSegment) {
  return !methodSegment.empty() && (methodSegment.front() == '"' || methodSegment.front() == '\'');
}

// What the method name is looked up with before it: nothing when the segment is
// quoted or the class is one of the administrative ones, else by the HTTP method.
std::string prefixFor(const std::string& httpMethod, std::string_view className, std::string_view methodSegment) {
  if (isQuoted(methodSegment) || className == "DSAdmin" || className == "DSMetadata") return "";
  return methodPrefix(httpMethod);
}

// The operation a class and method segment name (the segment's quotes removed),
// or null.
const DSOperation* findOperation(std::string_view className, const std::string& prefix,
                                 std::string_view methodSegment) {
  if (!iequals(className, TServerMethods1::ClassName)) return nullptr;
  std::string_view methodName = methodSegment;
  if (isQuoted(methodSegment)) {
    methodName.remove_prefix(1);
    if (!methodName.empty() && methodName.back() == methodSegment.front()) methodName.remove_suffix(1);
  }
  const DSOperation* found = nullptr;
  for (const DSOperation& candidate : TServerMethods1::operations())
    if (candidate.name.size() == prefix.size() + methodName.size() && istartsWith(candidate.name, prefix) &&
        iequals(std::string_view(candidate.name).substr(prefix.size()), methodName))
      found = &candidate;
  return found;
}

// Calls endCall when the call is over, whatever way it ends.
struct CallScope {
  DSSessionManager& sessions;
  DSSession& session;
  CallScope(DSSessionManager& m, DSSession& s) : sessions(m), session(s) { sessions.beginCall(session); }
  ~CallScope() { sessions.endCall(session); }
};

}  // namespace

HttpResponse DSRestServer::handle(const HttpRequest& request) {
  try {
    const std::string path = request.rawPath();
    // The first two segments: the DataSnap context and the protocol.
    size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
    const auto nextSegment = [&] {
      const size_t end = std::min(path.find('/', pos), path.size());
      std::string segment = path.substr(pos, end - pos);
      pos = end;
      if (segment.find('%') != std::string::npos) segment = percentDecode(segment);
      return segment;
    };
    if (!iequals(nextSegment(), "datasnap"))
      return plainResponse(404, "Expected datasnap context in request " + path, "", "not a remote-call path");
    if (pos < path.size()) ++pos;
    if (!iequals(nextSegment(), "rest"))
      return plainResponse(501, "",
                           "Specified protocol in request " + path +
                               " is not supported. Current supported protocols are: rest, json, tunnel",
                           "protocol not supported");
    const std::string rest = path.substr(pos);

    const std::string& method = request.method;
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
      return plainResponse(501, "",
                           "Command " + method +
                               " in request is not supported. Accepted commands are: GET, POST, PUT and DELETE",
                           "method not supported");

    // The session the request names, if any: the query parameters first, then Pragma.
    const auto query = queryParameters(request.rawQuery());
    std::string sessionId;
    bool named = false;
    for (const auto& [name, value] : query) {
      if (isSessionParameter(name)) {
        sessionId = value, named = true;
        break;
      }
    }
    if (!named) sessionId = pragmaSession(request.headerJoined("Pragma"));
    std::shared_ptr<DSSession> session;
    if (!sessionId.empty()) {
      session = sessions_.find(sessionId);
      if (!session) {
        HttpResponse response = jsonResponse(403, kSessionExpiredBody);
        response.reason = "Session has expired";
        response.failure = Failure(Failure::Kind::refused, "session expired");
        return response;
      }
    }
    for (const auto& [name, value] : query) {
      if (isSessionParameter(name)) continue;
      return plainResponse(409,
                           "Query parameter " + name + " (" + value +
                               ") is not accepted as a valid converter. The converter type might not be "
                               "registered yet hence the request is rejected",
                           "", "query parameter not accepted");
    }
    if (!session) session = sessions_.create(request.client);

    if (istartsWith(rest, "/CloseSession/")) {
      sessions_.close(session->id());
      return HttpResponse{};
    }
    return callOperation(request, splitRestSegments(rest), *session);
  } catch (const std::exception& e) {
    HttpResponse response = jsonResponse(500, writeErrorReply(e.what()));
    response.failure = failureOf(e);
    return response;
  } catch (...) {
    HttpResponse response = jsonResponse(500, writeErrorReply("Unknown error"));
    response.failure = Failure(Failure::Kind::internal, "an unknown error");
    return response;
  }
}

// Resolves the operation, fills its arguments, calls it on the session's instance
// and writes the reply. The operations of one session's calls run one at a time
// (the session's call lock is held for the operation alone: many clients naming
// one session would otherwise queue on it for their argument reading and replies too).
HttpResponse DSRestServer::callOperation(const HttpRequest& request, const std::vector<std::string>& segments,
                                         DSSession& session) {
  HttpResponse response = jsonResponse(200, "");
  {
    CallScope scope(sessions_, session);
    const DSOperation* operation = nullptr;
    try {
      if (segments.size() < 2 || segments[0].empty() || segments[1].empty()) throw DSError(kInvalidFormat);
      const std::string& className = segments[0];
      const std::string& methodSegment = segments[1];
      const std::string prefix = prefixFor(request.method, className, methodSegment);
      operation = findOperation(className, prefix, methodSegment);
      if (!operation) throw DSError(methodNotFound(className + "." + prefix + methodSegment));

      const std::vector<DSParameter>& parameters = operation->parameters;
      const size_t urlCount = segments.size() - 2;
      if (urlCount > parameters.size())
        throw DSError(consumedOnly(std::string(TServerMethods1::ClassName) + "." + operation->name,
                                   parameters.size(), urlCount));

      // The parsed body (then the arguments taken from it), the datasets decoded
      // from it, what a pure operation computes, and the reply: each counted
      // before it is built.
      MemoryHold parsed(request.memory), decoded(request.memory), work(request.memory), reply(request.memory);
      std::vector<DSArgument> args(parameters.size());
      const bool hasBody = (request.method == "POST" || request.method == "PUT") && !request.body.empty();
      nlohmann::json body;
      InflateBudget budget;  // for the whole request
      budget.grow = [&decoded](size_t bytes) { decoded.set(decoded.held() + bytes); };
      bool bodyRead = false, bodyIsParameterArray = false, wholeBodyUsed = false;
      size_t nextBodyElement = 0;
      for (size_t i = 0; i < parameters.size(); ++i) {
        args[i].type = parameters[i].type;
        if (i < urlCount) {
          fillFromUrl(args[i], parameters[i], segments[2 + i]);
          continue;
        }
        if (!hasBody) continue;
        if (!bodyRead) {
          body = parseBody(request.body, parsed);
          bodyRead = true;
          bodyIsParameterArray = body.is_object() && body.size() == 1 && body.contains("_parameters") &&
                                 body["_parameters"].is_array();
        }
        if (bodyIsParameterArray) {
          nlohmann::json& elements = body["_parameters"];
          if (nextBodyElement < elements.size()) fillFromJson(args[i], parameters[i], elements[nextBodyElement++], budget);
        } else if (!wholeBodyUsed) {
          fillFromJson(args[i], parameters[i], body, budget);
          wholeBodyUsed = true;
        }
      }

      body = nlohmann::json();  // the arguments hold what the call needs of it

      DSResult result;
      if (operation->pure) {
        // Touches nothing of the session's instance: runs beside its other calls.
        uint64_t textBytes = 0;
        for (const DSArgument& arg : args) textBytes += arg.text.size();
        work.set(operation->workPerArgumentByte * textBytes);
        result = operation->invoke(session.instance(), args);
      } else {
        std::lock_guard callLock(session.callMutex);
        session.instance().client = request.client;
        session.instance().received = request.received;
        const CallMemoryScope counted(request.memory);  // the dataset encoders count their buffers
        result = operation->invoke(session.instance(), args);
      }
      args.clear();  // the operation has let go of what it took from them (memAuxiliar)
      parsed.set(0);
      decoded.set(0);
      if (result.type != DSType::DataSetList) {
        if (result.type == DSType::Text) reply.set(jsonStringLength(result.text) + kResultFrameBytes);
        response.body = writeResultReply(result);
      } else {
        // Counted piece by piece as it is made.
        ReplyText text([&reply](size_t bytes) { reply.set(reply.held() + bytes); });
        writeResultReply(result, text);
        result = DSResult();  // the datasets' buffers go back before the reply is sent
        response.takeReplyText(text);
      }
      reply.keep();  // the listener counts the reply from here until the peer has taken it
      response.status = request.method == "PUT" ? 201 : 200;
    } catch (const NoRoom& e) {
      response.status = 503;
      response.body = writeErrorReply(e.what());
      response.failure = Failure(Failure::Kind::refused, "no room in the memory budget");
      if (operation) response.failure.setOperation(*operation);
    } catch (const std::exception& e) {
      response.status = 500;
      response.body = writeErrorReply(e.what());
      response.failure = failureOf(e);
      if (operation) response.failure.setOperation(*operation);
    } catch (...) {
      response.status = 500;
      response.body = writeErrorReply("Unknown error");
      response.failure = Failure(Failure::Kind::internal, "an unknown error");
      if (operation) response.failure.setOperation(*operation);
    }
  }
  response.setHeader("Pragma", "dssession=" + session.id() +
                                   ",dssessionexpires=" + std::to_string(sessions_.expiresInMs(session)));
  return response;
}

bool callsPureOperation(const HttpRequest& request) {
  const std::string path = request.rawPath();
  constexpr std::string_view kRest = "/datasnap/rest/";
  if (path.size() <= kRest.size() || !istartsWith(path, kRest)) return false;
  const std::string_view rest = std::string_view(path).substr(kRest.size());
  const size_t classEnd = rest.find('/');
  if (classEnd == std::string_view::npos) return false;
  const size_t methodEnd = std::min(rest.find('/', classEnd + 1), rest.size());
  const auto decoded = [](std::string_view segment) {
    return segment.find('%') == std::string_view::npos ? std::string(segment) : percentDecode(segment);
  };
  const std::string className = decoded(rest.substr(0, classEnd));
  const std::string methodSegment = decoded(rest.substr(classEnd + 1, methodEnd - classEnd - 1));
  if (methodSegment.empty()) return false;
  const DSOperation* operation =
      findOperation(className, prefixFor(request.method, className, methodSegment), methodSegment);
  return operation && operation->pure;
}

}  // namespace vendas

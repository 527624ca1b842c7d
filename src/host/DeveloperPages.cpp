// Placeholder pages: plain fixed HTML until the templates and their tags are built.
#include "host/DeveloperPages.h"

namespace vendas {

std::string produceReverseStringPage(const PageContext& context) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>DataSnap REST</title></head>"
      "<body><h1>DataSnap REST</h1>";
  if (context.localRequest)
    page += "<div><a href=\"" + context.scriptName + "/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
  page += "</body></html>\n";
  return page;
}

std::string produceServerFunctionInvokerPage(const PageContext&) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Server Function Invoker</title></head>"
         "<body><h1>Server Function Invoker</h1></body></html>\n";
}

void beforeStaticFile(const std::string&, const std::string&) {}

}  // namespace vendas

#include "model/json.h"

namespace cocoon::model {

void appendCompactJson(std::string& out, std::string_view json) {
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(c);
        out.push_back(json[++i]);
        continue;
      }
      if (c == '"') inString = false;
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
}

}  // namespace cocoon::model

// Talking JSON to a running server as a logged-in user.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "integration/server.h"

namespace cocoon::testing {

// Holds the status, the raw body, the body parsed as JSON (null when it is not JSON) and the whole
// raw response.
struct ApiResponse {
  int status = 0;
  std::string body;
  boost::json::value json;
  HttpResponse raw;
  // Returns the string under "error" when the body is a JSON object holding one; any other body
  // gives an empty string.
  std::string error() const {
    if (json.is_object() && json.as_object().contains("error") && json.at("error").is_string()) {
      return std::string(json.at("error").as_string());
    }
    return {};
  }
};

// A bearer header is added only for a non-empty token and a JSON content type only for a non-empty
// body; headers is taken by value, so the caller's list is not changed.
inline ApiResponse call(int port, const std::string& method, const std::string& path, const std::string& token = "",
                        const std::string& body = "", HeaderList headers = {}) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  ApiResponse r;
  r.raw = httpRequest(port, method, path, headers, body);
  r.status = r.raw.status;
  r.body = r.raw.body;
  boost::system::error_code ec;
  // The error-code overload keeps a non-JSON body from throwing; json becomes null instead.
  r.json = boost::json::parse(r.body, ec);
  if (ec) r.json = nullptr;
  return r;
}

struct Tokens {
  std::string access, refresh, id;
};

inline Tokens login(int port, const std::string& user, const std::string& password, HeaderList headers = {}) {
  boost::json::object body{{"username", user}, {"password", password}};
  auto r = call(port, "POST", "/api/v1/auth/login", "", boost::json::serialize(body), std::move(headers));
  Tokens t;
  // On any status other than 200 all three tokens stay empty; on 200 the fields are read with at
  // and as_string, which throw if one is missing.
  if (r.status == 200) {
    t.access = std::string(r.json.at("accessToken").as_string());
    t.refresh = std::string(r.json.at("refreshToken").as_string());
    t.id = std::string(r.json.at("user").at("id").as_string());
  }
  return t;
}

// Registers a user (as viewer) and, when role is given, promotes it by SQL.
inline Tokens makeUser(RunningServer& s, const std::string& name, const std::string& role = "viewer") {
  boost::json::object body{{"username", name}, {"email", name + "@farm.test"}, {"password", "secret-pw"}};
  call(s.port, "POST", "/api/v1/auth/register", "", boost::json::serialize(body));
  // The registration answer is not checked; for any role but viewer the row is then changed by SQL
  // before logging in with the fixed password.
  if (role != "viewer") s.database->exec("UPDATE users SET role = '" + role + "' WHERE username = '" + name + "'");
  return login(s.port, name, "secret-pw");
}

}  // namespace cocoon::testing

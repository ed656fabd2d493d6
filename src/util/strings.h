// Small text helpers shared across the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cocoon::util {

bool iequals(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);

// Percent-decoding of a URL path ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// Percent-encoding for a URL component: letters, digits and "-_.~" stay
// (and "/" when keepSlash); every other byte becomes %XX in upper case.
std::string percentEncode(std::string_view s, bool keepSlash = false);

// The decoded key/value pairs of a raw query string, in order. Pairs that do
// not decode, or that hold a ";", are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

}  // namespace cocoon::util

// Code point classification and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cocoon::util {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[i] and returns the number of bytes it spans.
// A byte that does not start a valid sequence decodes as U+FFFD of length 1.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);
void appendUtf8(std::string& out, char32_t cp);

bool isPrint(char32_t cp);      // letters, marks, numbers, punctuation, symbols, ASCII space
bool isUpper(char32_t cp);      // general category Lu
char32_t toLower(char32_t cp);  // simple lower-case mapping

// Whether every byte belongs to a well-formed UTF-8 sequence (no surrogates,
// no overlong forms).
bool validUtf8(std::string_view s);

// Every code point through its simple lower-case mapping; bytes that are not
// UTF-8 are kept as they are.
std::string toLowerUtf8(std::string_view s);

}  // namespace cocoon::util

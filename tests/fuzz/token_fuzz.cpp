// The bearer header split, the token decoder, and (behind a valid signature,
// which a fuzzer could never forge) the claims reader.
#include <string>

#include "fuzz.h"
#include "middleware/auth.h"
#include "util/crypto.h"

using namespace cocoon;

namespace {
const std::string kSecret = "fuzzing-secret";
const std::string kHeader = util::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)middleware::bearerToken(in);
  std::string why;
  (void)middleware::ExtractClaims(in, kSecret, &why);

  // The input as the claims of a correctly signed token.
  std::string signingInput = kHeader + "." + util::base64UrlEncode(in);
  std::string token = signingInput + "." + util::base64UrlEncode(util::hmacSha256(kSecret, signingInput));
  auto claims = middleware::ExtractClaims(token, kSecret, &why);
  fuzz::require(claims || !why.empty(), "a refused token says why");
  if (claims) {
    // What the reader accepted, written again, reads back the same.
    auto again = middleware::ExtractClaims(middleware::encodeToken(*claims, kSecret), kSecret, &why);
    if (again) {
      fuzz::require(again->Subject == claims->Subject && again->Role == claims->Role &&
                        again->Username == claims->Username && again->Audience == claims->Audience,
                    "claims survive a round trip");
    }
  }
  return 0;
}

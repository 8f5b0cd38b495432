// The JSON decoder, and the encoder over what it decodes: decode, encode, decode again and
// encode again must give the same text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::Value v;
  std::string error;
  if (!json::Decode(in, v, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  std::string text = json::Encode(v);
  json::Value again;
  std::string error2;
  FUZZ_CHECK(json::Decode(text, again, error2));
  FUZZ_CHECK(json::Encode(again) == text);
  std::string appended = "x";
  json::EncodeTo(v, appended);
  FUZZ_CHECK(appended.substr(1) == text);
  // Compact output: no white space outside strings ever makes the text longer than needed.
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  return 0;
}

// HTTP dates: whatever parses formats back to an IMF-fixdate that parses to the same time.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::time_t t = 0;
  if (!server::ParseHttpDate(in, t)) {
    return 0;
  }
  std::string formatted = server::FormatHttpDate(t);
  FUZZ_CHECK(formatted.size() == 29 && formatted.ends_with(" GMT"));
  std::time_t back = 0;
  FUZZ_CHECK(server::ParseHttpDate(formatted, back));
  FUZZ_CHECK(back == t);
  return 0;
}

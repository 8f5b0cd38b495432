// The content sniffer: it looks at no more than the first 512 bytes, and always names a type.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = server::SniffContentType(in);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(type.find('/') != std::string_view::npos);
  if (in.size() > 512) {
    FUZZ_CHECK(server::SniffContentType(in.substr(0, 512)) == type);
  }
  return 0;
}

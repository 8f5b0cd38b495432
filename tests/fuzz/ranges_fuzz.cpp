// The "Range" header parser. The first eight input bytes are the file size.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fileserver/ranges.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t raw = 0;
  std::size_t n = size < sizeof raw ? size : sizeof raw;
  if (n > 0) {
    std::memcpy(&raw, data, n);
  }
  // Small sizes most of the time, up to 2^50 (a petabyte) at most.
  const std::int64_t fileSize =
      (raw & 1) != 0 ? static_cast<std::int64_t>((raw >> 1) % 64)
                     : static_cast<std::int64_t>((raw >> 1) & ((std::uint64_t{1} << 50) - 1));
  std::string_view header(reinterpret_cast<const char*>(data) + n, size - n);

  std::vector<fileserver::ByteRange> ranges = {{1, 2}};
  fileserver::RangeResult r = fileserver::ParseRange(header, fileSize, ranges);
  if (r != fileserver::RangeResult::Partial) {
    FUZZ_CHECK(ranges.empty());
    return 0;
  }
  FUZZ_CHECK(!ranges.empty());
  std::int64_t total = 0;
  for (const auto& br : ranges) {
    FUZZ_CHECK(br.start >= 0 && br.length > 0);
    FUZZ_CHECK(br.start + br.length <= fileSize);
    total += br.length;
  }
  FUZZ_CHECK(total <= fileSize);
  return 0;
}

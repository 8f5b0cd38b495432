// The ".env" parser, fed whole files.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "envfile/env_parser.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  envfile::Assignments table;
  std::string error;
  // On success no name may appear twice. On failure the parser must set an error and leave the
  // table empty, so a caller never sees a partial result.
  if (envfile::ParseEnv(in, table, error)) {
    // Each name appears once.
    std::unordered_set<std::string> names;
    for (const auto& [name, value] : table) {
      // insert reports false in .second when the name was already seen.
      FUZZ_CHECK(names.insert(name).second);
    }
  } else {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(table.empty());
  }
  return 0;
}

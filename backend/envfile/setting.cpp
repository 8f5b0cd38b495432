/*
 * Copies getenv's value at once, so an unset key gives an empty string.
 */
#include "envfile/envfile.h"

#include <cstdlib>

namespace envfile {

std::string Setting(const char* key) {
  const char* value = std::getenv(key);
  return value != nullptr ? std::string(value) : std::string();
}

} // namespace envfile

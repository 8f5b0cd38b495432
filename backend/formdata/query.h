#pragma once

#include <string>
#include <string_view>

#include "formdata/values.h"

namespace formdata {

/// Decodes one application/x-www-form-urlencoded component: "+" is a space and "%XX" a byte.
/// Returns false when a "%" is not followed by two hexadecimal digits.
bool UnescapeQueryComponent(std::string_view in, std::string& out);

/// Parses an application/x-www-form-urlencoded text ("a=1&b=2") and appends each pair's value
/// to `values`. A pair that cannot be decoded, or that holds a ";", is skipped.
void ParseQuery(std::string_view query, Values& values);

} // namespace formdata

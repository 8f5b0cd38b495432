#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace formdata {

/// Form values: each name with its values in the order they were found.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

} // namespace formdata

/*
 * Converts between the services file's JSON text and a ServiceList. DecodeServices accepts only a
 * top-level null or an array of objects and nulls, and throws RequestAborted naming the offending
 * JSON kind. EncodeServices writes the list back as one compact array.
 */
#include <string>
#include <string_view>
#include <utility>

#include "api/services_file.h"
#include "json/json.h"
#include "server/handler.h"

namespace api {
namespace {

// Names a value's kind by its variant index, in the order null, boolean, number, string, array;
// any other index counts as object.
const char* kindOf(const json::Value& value) {
  switch (value.v.index()) {
  case 0:
    return "null";
  case 1:
    return "boolean";
  case 2:
    return "number";
  case 3:
    return "string";
  case 4:
    return "array";
  default:
    return "object";
  }
}

} // namespace

ServiceList DecodeServices(std::string_view text) {
  json::Value value;
  std::string error;
  if (!json::Decode(text, value, error)) {
    throw server::RequestAborted(error);
  }
  if (value.IsNull()) {
    return {};
  }
  auto* list = std::get_if<json::Array>(&value.v);
  if (list == nullptr) {
    throw server::RequestAborted(std::string("cannot decode a JSON ") + kindOf(value) +
                                 " as the service list");
  }
  for (const json::Value& entry : *list) {
    if (!entry.IsObject() && !entry.IsNull()) {
      throw server::RequestAborted(std::string("cannot decode a JSON ") + kindOf(entry) +
                                   " as a service record");
    }
  }
  return std::move(*list);
}

std::string EncodeServices(const ServiceList& list) {
  // Reserves room for the two brackets, one comma per entry (one more than needed) and each
  // entry's estimated size.
  std::size_t sizeHint = 2 + list.size();
  for (const json::Value& entry : list) {
    sizeHint += json::EstimateEncodedSize(entry);
  }
  std::string out;
  out.reserve(sizeHint);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    json::EncodeTo(list[i], out);
  }
  out += ']';
  return out;
}

} // namespace api

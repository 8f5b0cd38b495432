/*
 * Splits application/x-www-form-urlencoded text on "&", decodes each name and value, and appends
 * the values under their names.
 */
#include "formdata/query.h"

#include "server/percent_decode.h"

namespace formdata {

bool UnescapeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  return server::AppendPercentDecoded(in, out, server::PlusSign::Space);
}

void ParseQuery(std::string_view query, Values& values) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further "&", the rest is the last pair; empty pairs, as in "a=1&&b=2", are
    // skipped.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ";" used to separate pairs too; such text is ambiguous, so the pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!UnescapeQueryComponent(pair.substr(0, eq), name)) {
      continue;
    }
    // A pair without "=" gets an empty value: "a" stores "" under "a". A name or value that fails
    // to decode drops the whole pair.
    if (eq != std::string_view::npos && !UnescapeQueryComponent(pair.substr(eq + 1), value)) {
      continue;
    }
    // Repeated names keep every value in the order found.
    values[name].push_back(std::move(value));
  }
}

} // namespace formdata

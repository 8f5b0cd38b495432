#pragma once

#include <map>
#include <string>
#include <string_view>

namespace formdata {

/// Parameters of a media type or disposition, by lower-cased name.
using MediaParams = std::map<std::string, std::string>;

/// Parses a media type with parameters ("multipart/form-data; boundary=x", RFC 7231 3.1.1.1)
/// or a disposition ("form-data; name=\"a\"", RFC 6266). The type and the parameter names come
/// out in lower case; values are tokens or quoted strings. RFC 2231 continuations
/// (name*0, name*1*, ...) are joined and extended values (name*=utf-8''%C3%A9) decoded for the
/// charsets utf-8 and us-ascii; an extended value wins over a plain one of the same name, and
/// one that cannot be decoded is dropped. Returns false when the text is not well formed.
bool ParseMediaType(std::string_view text, std::string& type, MediaParams& params);

} // namespace formdata

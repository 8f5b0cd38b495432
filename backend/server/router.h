#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/handler.h"
#include "server/percent_decode.h"  // PercentDecode, which fills Request::path

namespace server {

/// The lexical clean-up of a slash-separated path: one leading "/", runs of slashes folded,
/// "." removed, ".." removed with the segment before it (never above the root), a trailing
/// "/" kept. Works on the path as received, so percent escapes stay as they are.
std::string CleanPath(std::string_view path);

/// The route table: "/" catches every path; other patterns match their exact path, compared
/// segment by segment on percent-decoded segments (an encoded "/" stays inside its segment).
class Router {
public:
  /// What the server does with a request.
  struct Decision {
    enum class Kind {
      Call,         // call `handler`
      Redirect,     // 301 to `location`
      OptionsStar,  // OPTIONS *: 200 with an empty body
      BadStar,      // another method with the target "*": 400
    };
    Kind kind = Kind::Call;
    const Handler* handler = nullptr;
    std::string location;
  };

  /// Registers `handler` for `pattern` ("/" or an exact path). Start-up only.
  void Handle(std::string_view pattern, Handler handler);

  /// Decides what a request gets. Lock-free: the table is only read once serving starts.
  Decision Route(const Request& r) const;

private:
  struct Entry {
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Entry> exact_;
  Handler fallback_;
};

/// Writes the 301 reply of a redirect to `location` (with its HTML body for GET).
asio::awaitable<void> WriteRedirect(ReplyWriter& w, const Request& r, std::string_view location);

} // namespace server

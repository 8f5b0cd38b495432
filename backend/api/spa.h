#pragma once

#include "server/handler.h"

#include <string>

namespace api {

/// The handler for every path that is not an API route: paths under "/api/" get 404, the
/// front end's own routes and paths naming nothing on disk get the start page ("/"), and
/// everything else is served from `staticPath` as it is.
server::Handler SpaHandler(std::string staticPath);

} // namespace api

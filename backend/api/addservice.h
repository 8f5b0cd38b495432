#pragma once

#include "server/handler.h"

namespace api {

/// The handler of "/api/services/add": reads a multipart form, stores its "img" file in the
/// upload directory (IMG_UPLOAD_PATH) and appends a new service record built from the form's
/// "href" and "text" to the services file, unless a record with that "href" is listed; replies
/// with the new list, or {"status":"already exists"}. Upload failures print one line on
/// standard output and leave the reply empty. Aborts the request when the services file
/// cannot be read or decoded.
boost::asio::awaitable<void> AddService(server::ReplyWriter& w, server::Request& r);

} // namespace api

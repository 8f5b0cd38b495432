// The server's entry point: load ".env", build the route table, open the listening socket
// and serve until accepting fails for good.

#include <csignal>
#include <cstdlib>
#include <string>

#include "api/addservice.h"
#include "api/services.h"
#include "api/spa.h"
#include "envfile/envfile.h"
#include "server/http1_connection.h"
#include "server/log.h"
#include "server/router.h"
#include "server/server.h"
#include "server/tcp_stream.h"
#include "server/tls.h"

int main() {
  // A peer that goes away mid-reply must cost that reply only: sendfile and OpenSSL's writes
  // would otherwise raise SIGPIPE and end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!envfile::LoadEnvFile(".env")) {
    server::Log("error loading .env file");
    return 1;
  }

  server::Router router;
  router.Handle("/", api::SpaHandler(envfile::Setting("ROOT_DIRECTORY")));
  router.Handle("/api/services", api::Services);
  router.Handle("/api/services/add", api::AddService);

  const bool tls = envfile::Setting("ENABLE_TLS") == "true";
  std::string address = envfile::Setting("SERVER_ADDRESS");
  address += ':';
  address += envfile::Setting("SERVER_PORT");
  std::string certFile;
  std::string keyFile;
  if (tls) {
    certFile = envfile::Setting("CERT_FILE");
    keyFile = envfile::Setting("KEY_FILE");
  }

  server::Server srv;
  std::string error;
  if (!srv.Listen(address, error)) {
    return 0;
  }

  server::ConnectionHandler handler;
  if (tls) {
    handler = server::MakeTlsConnectionHandler(certFile, keyFile, router, error);
    if (!handler) {
      srv.CloseListener();
      return 0;
    }
  } else {
    handler = [&router](boost::asio::ip::tcp::socket socket,
                        std::string remoteAddr) -> boost::asio::awaitable<void> {
      return server::ServeHttp1(std::make_unique<server::TcpStream>(std::move(socket)),
                                std::move(remoteAddr), router);
    };
  }
  srv.Serve(std::move(handler));
  return 0;
}

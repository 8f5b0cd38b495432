/*
 * Turns a listening address into a bound socket and runs an accept server over several event
 * loops. ResolveListenAddress splits and resolves the address, and Listen opens the acceptor on
 * the first loop. Serve starts one thread for each further loop, runs the accept coroutine on the
 * first loop in the calling thread, and hands each accepted socket to the next loop in turn.
 * Listen must succeed before Serve or StopForTest, since both use the acceptor. Accept errors that
 * leave the listener usable are retried after growing delays; any other error, or an exception,
 * stops every loop and becomes Serve's result.
 */
#include "server/server.h"

#include <netdb.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "server/log.h"
#include "server/sys_error.h"
#include "server/tcp_stream.h"

namespace server {

namespace {

// An empty port means 0, so the system picks one. Digits are accumulated with a bound check at
// each step, so "70000" fails at its fifth digit instead of wrapping. Any non-digit sends the
// whole text, such as "http" or "8a", to the tcp service database.
bool parsePort(std::string_view port, unsigned short& out, std::string& error) {
  if (port.empty()) {
    out = 0;
    return true;
  }
  bool digits = true;
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) {
      error = "invalid port \"" + std::string(port) + "\"";
      return false;
    }
  }
  if (digits) {
    out = static_cast<unsigned short>(v);
    return true;
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    error = "unknown port \"" + name + "\"";
    return false;
  }
  // The service database holds the port in network byte order.
  out = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

// Failures of accept that pass: the listener stays usable and accepting is tried again.
bool passingAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
  case ECONNRESET:
  case EPROTO:
  case EPERM:
  case EINTR:
  case EAGAIN:
  case ETIMEDOUT:
    // These errno values pass only when they come from the system category; the same number from
    // another category does not pass.
    return ec.category() == boost::system::system_category();
  default:
    return false;
  }
}

// Whole seconds print as seconds: 1000ms gives "1s", while 640ms stays "640ms".
std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

} // namespace

bool ResolveListenAddress(std::string_view address, asio::ip::tcp::endpoint& out,
                          std::string& error) {
  std::string_view host;
  std::string_view port;
  // A leading bracket means an IPv6 literal. For "[::1]:80", close is 4, the host is "::1" and the
  // port is "80"; the text after "]:" may not hold another colon.
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      error = "address " + std::string(address) + ": missing port in address";
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (port.find(':') != std::string_view::npos) {
      error = "address " + std::string(address) + ": too many colons in address";
      return false;
    }
  } else {
    // Without brackets exactly one colon is allowed, so an unbracketed IPv6 address is rejected
    // rather than split.
    auto colon = address.find(':');
    if (colon == std::string_view::npos) {
      error = "address " + std::string(address) + ": missing port in address";
      return false;
    }
    if (address.find(':', colon + 1) != std::string_view::npos) {
      error = "address " + std::string(address) + ": too many colons in address";
      return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned short portNumber = 0;
  if (!parsePort(port, portNumber, error)) {
    return false;
  }
  // An empty host binds the IPv6 wildcard; Listen falls back to IPv4 and turns off v6-only, so
  // this covers both families where it can.
  if (host.empty()) {
    out = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), portNumber);
    return true;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    out = asio::ip::tcp::endpoint(ip, portNumber);
    return true;
  }
  // The host is not a literal address, so it is resolved by name. The first IPv4 result is
  // preferred, else the first result of any family is kept.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string hostName(host);
  int rc = getaddrinfo(hostName.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "lookup " + hostName + ": " + gai_strerror(rc);
    return false;
  }
  const addrinfo* chosen = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  asio::ip::tcp::endpoint ep;
  // The resolved sockaddr is copied whole into the endpoint's storage, and res is freed only after
  // the copy. The port is set afterwards because the lookup was made without one.
  std::memcpy(ep.data(), chosen->ai_addr, chosen->ai_addrlen);
  freeaddrinfo(res);
  ep.port(portNumber);
  out = ep;
  return true;
}

Server::Server() {
  // hardware_concurrency may report 0 when unknown, so at least one loop always exists. Each
  // io_context gets concurrency hint 1 because a single thread runs it.
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) {
    n = 1;
  }
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
  }
}

Server::~Server() = default;

bool Server::Listen(std::string_view address, std::string& error) {
  asio::ip::tcp::endpoint ep;
  if (!ResolveListenAddress(address, ep, error)) {
    return false;
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*loops_[0]);
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  // Opening an IPv6 socket fails on a host without IPv6. Only the wildcard has an IPv4 equivalent,
  // so any other IPv6 address keeps the error.
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this host: every local address means every IPv4 address.
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), ep.port());
    acceptor->open(ep.protocol(), ec);
  }
  if (!ec && ep.address().is_v6()) {
    // Dual-stack, so the IPv6 wildcard also accepts IPv4 peers. A failure here is cleared because
    // the socket still works for IPv6.
    acceptor->set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  if (!ec) {
    acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor->bind(ep, ec);
  }
  if (!ec) {
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error = "listen tcp " + std::string(address) + ": " + ec.message();
    return false;
  }
  // The acceptor is stored only after every step succeeded. A failed Listen leaves any earlier
  // acceptor in place, and the new one closes in its destructor.
  acceptor_ = std::move(acceptor);
  return true;
}

void Server::CloseListener() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  // Gives 0 before a successful Listen. After binding port 0 it reports the port the system chose.
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

asio::awaitable<void> Server::acceptLoop(ConnectionHandler handler) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  for (;;) {
    // The index advances before the accept, so a failed accept also moves the turn on. With 4
    // loops and no failures in between, the fifth accepted socket lands on loop 0 again.
    asio::io_context& loop = *loops_[next];
    next = (next + 1) % loops_.size();
    auto [ec, socket] =
        co_await acceptor_->async_accept(loop.get_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!passingAcceptError(ec)) {
        failure_ = "accept: " + ec.message();
        co_return;
      }
      // The delay doubles from 5ms: 5, 10, 20 and so on up to 640, then 1280 is capped to 1s. A
      // successful accept resets it to 0.
      delay = delay.count() == 0 ? 5ms : delay * 2;
      if (delay > 1s) {
        delay = 1s;
      }
      boost::system::error_code ignored;
      Log("http: Accept error: accept tcp " + FormatAddress(acceptor_->local_endpoint(ignored)) +
          ": accept4: " + SystemErrorText(ec.value()) + "; retrying in " + formatDelay(delay));
      // The wait runs on loop 0, where this coroutine itself runs.
      asio::steady_timer timer(*loops_[0], delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds{0};
    boost::system::error_code epErr;
    auto peer = socket.remote_endpoint(epErr);
    // The peer may already be gone, so its address falls back to "unknown" instead of failing the
    // connection.
    std::string addr = epErr ? std::string("unknown") : FormatAddress(peer);
    asio::co_spawn(loop, handler(std::move(socket), std::move(addr)), asio::detached);
  }
}

std::string Server::Serve(ConnectionHandler handler) {
  // Work guards keep loops 1 to n-1 running while they have nothing to do. Loop 0 needs no guard
  // because the accept coroutine keeps it busy.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    guards.emplace_back(loops_[i]->get_executor());
    threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  // When the accept coroutine ends, this handler records any std::exception message. It then stops
  // every loop, which returns the worker threads' run calls so they can be joined.
  asio::co_spawn(*loops_[0], acceptLoop(std::move(handler)), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure_ = ex.what();
      }
    }
    for (auto& loop : loops_) {
      loop->stop();
    }
  });
  loops_[0]->run();
  for (auto& t : threads) {
    t.join();
  }
  // Holds the accept error or exception text that ended serving.
  return failure_;
}

void Server::StopForTest() {
  // The close is posted to loop 0 so it runs on the thread that drives the acceptor. The pending
  // accept then fails with an error outside the retry list, so the accept loop records it and
  // ends, and Serve returns.
  asio::post(*loops_[0], [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  });
}

} // namespace server

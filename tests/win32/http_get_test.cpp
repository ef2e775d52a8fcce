// HTTP GET through WinInet against a one-connection-at-a-time server on loopback.
#include <gtest/gtest.h>
#include <winsock2.h>
// Winsock 2 comes before windows.h.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http_get.h"

namespace cvpn::platform {
namespace {

// Answers every request with the reply for its path until stopped.
class LoopbackServer {
 public:
  // Binds to loopback on port 0 so the system picks a free port, reads that port back with
  // getsockname, listens, and starts serving on a thread. The Winsock results are not checked.
  LoopbackServer() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters. The flag releases a connection held by /silent, closing the listener
    // makes the blocked accept fail so serve returns, and only then can the thread be joined
    // before Winsock is cleaned up.
    stopping_ = true;          // lets a held connection go
    ::closesocket(listener_);  // ends accept
    thread_.join();
    ::WSACleanup();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    for (;;) {
      // Serves one connection at a time: it reads until the blank line that ends the headers or
      // until the peer closes, answers by path, then closes.
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      // The path runs from after the four characters "GET " to the next space; for example "GET
      // /missing HTTP/1.1" gives "/missing".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      if (path == "/silent") {  // read, never answered
        while (!stopping_) ::Sleep(20);
        ::closesocket(c);
        continue;
      }
      // The default reply is 200 with a short body. /missing gets a 404, and /big gets a
      // 100000-byte body, far over the 4096-byte limit the test passes.
      std::string status = "200 OK", body = "203.0.113.7\r\n";
      if (path == "/missing") status = "404 Not Found", body = "no";
      if (path == "/big") body.assign(100000, 'b');
      // Content-Length and Connection: close tell the client where the body ends. Shutting down
      // the send side before closing lets the reply reach the client.
      std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }
  SOCKET listener_;
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(HttpGet, FetchesTheBodyAndRefusesErrorsAndOversizedBodies) {
  LoopbackServer server;
  std::string body;
  // After the URL come the user agent, a 4096-byte body limit and a 10-second timeout. The result
  // is false on success.
  ASSERT_FALSE(http_get(server.url("/php/ip.php"), "Corvane VPN", 4096, 10, body));
  EXPECT_EQ(body, "203.0.113.7\r\n");
  EXPECT_EQ(http_get(server.url("/missing"), "Corvane VPN", 4096, 10, body), std::errc::protocol_error);
  // The oversized body is refused and body is left empty, even though it held the first reply.
  EXPECT_EQ(http_get(server.url("/big"), "Corvane VPN", 4096, 10, body), std::errc::file_too_large);
  EXPECT_TRUE(body.empty());
  // A server that takes the request and never answers: the time-out ends the wait (Wine reports
  // it as the connection aborted).
  std::error_code silent = http_get(server.url("/silent"), "Corvane VPN", 4096, 2, body);
  EXPECT_TRUE(silent == std::errc::timed_out || silent == std::errc::connection_aborted) << silent.message();
  // A file URL is refused as invalid_argument rather than fetched.
  EXPECT_EQ(http_get("file:///c:/windows/win.ini", "Corvane VPN", 4096, 10, body),
            std::errc::invalid_argument);
}

}  // namespace
}  // namespace cvpn::platform

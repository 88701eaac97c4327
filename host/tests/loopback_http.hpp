#pragma once
// A plain-HTTP server on 127.0.0.1 for the HTTP client's own tests: it reads each request's head, hands the
// connection to the test's handler, which writes the answer, and counts the connections. One connection at a time;
// POSIX sockets or Winsock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tagarel::fixture {

class LoopbackHttp {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
#else
  using Socket = int;
#endif

  class Connection {
   public:
    Connection(Socket s, std::string path, const std::atomic<bool>& stop)
        : s_(s), path_(std::move(path)), stop_(stop) {}
    const std::string& path() const { return path_; }
    // False once the client went away or the server stops.
    bool send(std::string_view data) {
      while (!data.empty()) {
        if (stop_) return false;
#ifdef _WIN32
        const int n = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
#else
        const auto n = ::send(s_, data.data(), data.size(), MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Sends data in pieces with a pause before each: a slow answer, but one whose every read gets something.
    bool trickle(std::string_view data, size_t pieces, std::chrono::milliseconds gap) {
      const size_t step = (data.size() + pieces - 1) / pieces;
      for (size_t at = 0; at < data.size(); at += step)
        if (!pause(gap) || !send(data.substr(at, step))) return false;
      return true;
    }
    // Waits; false as soon as the client hangs up or the server stops.
    bool pause(std::chrono::milliseconds ms) {
      const auto until = std::chrono::steady_clock::now() + ms;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (readable(s_, 10)) {
          char c;
          if (::recv(s_, &c, 1, MSG_PEEK) <= 0) return false;
          // More bytes of the request: nothing to wait for, but no hang-up either.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      return !stop_;
    }

   private:
    Socket s_;
    std::string path_;
    const std::atomic<bool>& stop_;
  };
  using Handler = std::function<void(Connection&)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("no Winsock");
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // the system picks a free port
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  static bool readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(ms) * 1000;
    return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
  }
  static void close(Socket s) {
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_, 50)) continue;
      const Socket c = ::accept(listener_, nullptr, nullptr);
      if (c == static_cast<Socket>(-1)) continue;
      ++connections_;
      std::string head;
      while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!readable(c, 50)) continue;
        char buffer[4096];
        const auto n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // "GET /path HTTP/1.1"
      const size_t from = head.find(' '), to = head.find(' ', from + 1);
      Connection conn(
          c, from == std::string::npos || to == std::string::npos ? "" : head.substr(from + 1, to - from - 1), stop_);
      handler_(conn);
      close(c);
    }
  }

  Handler handler_;
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

}  // namespace tagarel::fixture

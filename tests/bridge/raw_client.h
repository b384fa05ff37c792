/*
 * Gives tests a blocking TCP connection on which they can write arbitrary bytes, malformed ones
 * included, and parse the replies just far enough to check them. Received bytes collect in one
 * buffer: fill() appends to it and read() takes one response off the front, so bytes of a
 * following response stay for the next call. Each wait runs against a deadline fixed at entry, so
 * a slow trickle of data cannot extend it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/process.h"

namespace bridgetest {

// A plain TCP client speaking raw bytes to 127.0.0.1.
class Client {
 public:
  // A failed connect is only recorded, so a test checks connected() before relying on the
  // connection.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into a false return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
    // A timeout sets this too, since fill() returns false for both; closed_within() tells them
    // apart.
    bool closed = false;  // the server closed instead of answering
  };

  // Reads one response (by its Content-Length) within `limit`.
  Response read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Response r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) {
        r.closed = true;
        return r;
      }
    }
    // Keeps the CRLF of the last header line and drops the blank line: with end at 40, head gets
    // 42 bytes and 44 leave the buffer.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t len = 0;
    // The name is matched with exactly this case; without it the body counts as empty.
    if (auto p = r.head.find("Content-Length: "); p != std::string::npos)
      len = std::stoul(r.head.substr(p + 16));
    while (buf_.size() < len) {
      if (!fill(deadline)) {
        r.closed = true;
        return r;
      }
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Whatever still arrives is kept in the buffer; eof_ then separates a closed connection from a
    // deadline that ran out.
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll(), which waits without limit on a negative timeout.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  util::Fd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace bridgetest

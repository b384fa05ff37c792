#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/asset_scope.h"
#include "util/result.h"

// The web view cannot play media from a custom URI scheme (its media
// pipeline has no source for one), so local files reach the player through a
// small HTTP listener on 127.0.0.1. Every address carries an unguessable
// per-run token, the Host header must name the listener exactly, and only
// files in the asset scope are served.
namespace shell {

struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Reads one "Range" header value against a file of `size` bytes. Absent,
// malformed and multi-range values mean the whole file.
ByteRange parse_range(std::string_view header, std::uint64_t size);

// Content type of a media or image file by its extension.
std::string_view media_type_for(std::string_view path);

// 32 lower-case hex characters from the system's random source.
std::string random_token();

class AssetServer {
 public:
  explicit AssetServer(const AssetScope& scope);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on 127.0.0.1 on a free port and serves on a thread of its own.
  util::Status start();
  // Stops serving and joins the thread; idempotent.
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  const std::string& token() const { return token_; }
  // The address of a local file: origin, "/", token, then the path with
  // each segment percent-encoded.
  std::string url_for(std::string_view path) const;

 private:
  struct Impl;
  const AssetScope& scope_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace shell

#pragma once

#include <atomic>
#include <string>

namespace search {

// Where the searches send their requests. The program uses the real sites;
// tests point every base at a loopback server. A base is a scheme and host
// (and port) without a trailing "/".
struct Sites {
  // Web search, related videos and oEmbed.
  std::string youtube = "https://www.youtube.com";
  // Query suggestions.
  std::string suggest = "https://suggestqueries-clients6.youtube.com";
  // Dailymotion's public API.
  std::string dailymotion = "https://api.dailymotion.com";
  // Once it holds true, requests in flight end at once (quit).
  const std::atomic<bool>* stop = nullptr;
};

}  // namespace search

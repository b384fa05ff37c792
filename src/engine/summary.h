#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace engine {

// Lenient readers of yt-dlp's metadata: a member of the wrong type reads as
// missing, so one odd field never spoils the whole summary.
//
// The member's text when `v` is an object and the member is a text, else "".
std::string json_str(const util::json::Value& v, std::string_view key);
// The member as a float when `v` is an object and the member is a number,
// else 0.
double json_f64(const util::json::Value& v, std::string_view key);
// `a` unless it is empty or yt-dlp's "NA", else `b`.
std::string not_na(std::string a, std::string b);

// A float as whole bytes: the fraction cut, negative and NaN give 0, values
// of 2^64 or more the largest value.
std::uint64_t to_u64(double v);
// The same after rounding to the nearest whole number (halves away from 0).
std::uint64_t round_u64(double v);

// The value's `thumbnail`, else the last entry of its `thumbnails` list that
// has a text `url`, else "".
std::string best_thumb(const util::json::Value& v);

// Bytes of one format: its stated size (the larger of `filesize` and
// `filesize_approx`), else duration × bitrate, else 0.
std::uint64_t size_estimate(const util::json::Value& format, double duration);

// The add dialog's view of a metadata document: a "playlist" summary with
// its entries, or a "single" summary with its qualities (at most 9, highest
// first), the best audio-only size and the subtitle languages. Never fails.
util::json::Value summarize(const util::json::Value& doc, std::string_view url, bool prefer_h264);

}  // namespace engine

/*
 * Checks how an extractor's JSON document is condensed into the summary object: ranked qualities
 * with sizes, one audio size, cleaned text fields, and playlist entries. Small helpers wrap format
 * snippets into a full document, run summarize on it and turn the resulting qualities into
 * comparable structs. The cases mostly put competing or malformed values side by side, so the
 * expected result shows which one wins or what replaces it. The number and text conversions
 * underneath are tested directly at the end.
 */
#include "engine/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = util::json;
using engine::summarize;

// The failed expectation is not fatal, so a null value is returned and the test carries on; the
// message includes the text that did not parse.
json::Value doc(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error() << "\n" << text;
  return v.ok() ? *v : json::Value();
}

// The fixed duration of 100 seconds is what lets sizes be estimated from a bitrate. Text in extra
// lands right after the formats array, so it has to start with its own comma.
json::Value single(const std::string& formats, bool h264 = false, const std::string& extra = "") {
  return summarize(doc(R"({"title":"T","duration":100,"formats":[)" + formats + "]" + extra + "}"),
                   "https://example.com/v", h264);
}

struct Quality {
  std::uint64_t height;
  std::uint64_t size;
  double fps;
  // EXPECT_EQ on vectors needs this; the defaulted form compares the three fields, fps exactly.
  bool operator==(const Quality&) const = default;
};

std::vector<Quality> qualities(const json::Value& s) {
  std::vector<Quality> out;
  for (const auto& q : s["qualities"])
    out.push_back(
        {q["height"].get<std::uint64_t>(), q["size"].get<std::uint64_t>(), q["fps"].get<double>()});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Quality for failures to print readable values.
void PrintTo(const Quality& q, std::ostream* os) {
  *os << "{" << q.height << ", " << q.size << ", " << q.fps << "}";
}

TEST(Summary, QualityRankingPicksTheSizeAndKeepsTheBestFrameRate) {
  const std::string h264_30 =
      R"({"vcodec":"avc1.640028","acodec":"none","height":1080,"fps":30,"filesize":1000,"protocol":"https"})";
  const std::string vp9_60 =
      R"({"vcodec":"vp9","acodec":"none","height":1080,"fps":60,"filesize":2000,"protocol":"https"})";
  // H.264 wins when preferred, but the height still shows the best frame rate.
  EXPECT_EQ(qualities(single(h264_30 + "," + vp9_60, true)),
            (std::vector<Quality>{{1080, 1000, 60}}));
  // Without the preference the higher frame rate decides.
  EXPECT_EQ(qualities(single(h264_30 + "," + vp9_60, false)),
            (std::vector<Quality>{{1080, 2000, 60}}));

  // A direct download beats a stream of the same height whatever its frame rate.
  const std::string m3u8_60 =
      R"({"vcodec":"avc1","acodec":"mp4a","height":720,"fps":60,"filesize":5,"protocol":"m3u8_native"})";
  const std::string https_25 =
      R"({"vcodec":"avc1","acodec":"mp4a","height":720,"fps":25,"filesize":7,"protocol":"https"})";
  // Size and frame rate come from different formats here: 7 from the direct download, 60 from the
  // stream that lost.
  EXPECT_EQ(qualities(single(m3u8_60 + "," + https_25)), (std::vector<Quality>{{720, 7, 60}}));

  // Equal rankings: the format listed first stays.
  const std::string a = R"({"vcodec":"avc1","acodec":"mp4a","height":480,"filesize":11})";
  const std::string b = R"({"vcodec":"avc1","acodec":"mp4a","height":480,"filesize":22})";
  // Neither format states a frame rate, which reads as 0.
  EXPECT_EQ(qualities(single(a + "," + b)), (std::vector<Quality>{{480, 11, 0}}));
}

TEST(Summary, HeightKeys) {
  struct Case {
    const char* formats;
    std::vector<std::uint64_t> heights;
  } cases[] = {
      // Portrait: the smaller side.
      {R"({"vcodec":"avc1","width":1080,"height":1920})", {1080}},
      // A height written as a fraction, or none, does not count; nor audio.
      {R"({"vcodec":"avc1","height":720.0},{"vcodec":"avc1"},{"vcodec":"none","acodec":"opus","height":360})",
       {}},
      // An absent vcodec is not "none"; a zero width is ignored.
      {R"({"height":240,"width":0})", {240}},
  };
  // Each case may hold several comma-separated format objects, and they are summarized together as
  // one document.
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const auto& q : qualities(single(c.formats)))
      got.push_back(q.height);
    EXPECT_EQ(got, c.heights) << c.formats;
  }

  // Twelve heights are fed in ascending order to show both the sorting and the cap: the nine
  // tallest remain, highest first, and 100 to 300 are dropped.
  std::string many;
  for (int h = 1; h <= 12; ++h)
    many += (h > 1 ? "," : "") + std::string(R"({"vcodec":"vp9","height":)") +
            std::to_string(h * 100) + "}";
  std::vector<std::uint64_t> got;
  for (const auto& q : qualities(single(many)))
    got.push_back(q.height);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1200, 1100, 1000, 900, 800, 700, 600, 500, 400}));
}

TEST(Summary, SizesAndAudio) {
  const std::string audio =
      R"({"format_id":"140","vcodec":"none","acodec":"mp4a.40.2","filesize":1000000,"protocol":"https"})";
  // Video-only without a stated size: 100 s × 2000 kbit/s, plus the audio.
  auto s = single(R"({"vcodec":"avc1","acodec":"none","height":720,"tbr":2000},)" + audio);
  EXPECT_EQ(s["audioSize"], 1000000u);
  // 100 s × 2000 kbit/s is 200,000 kbit, or 25,000,000 bytes; the separate audio track adds
  // 1,000,000.
  EXPECT_EQ(qualities(s), (std::vector<Quality>{{720, 26000000, 0}}));

  // A format with its own sound keeps its size; only filesize_approx is
  // used when alone, the larger one when both are given.
  s = single(
      R"({"vcodec":"avc1","acodec":"mp4a","height":720,"filesize_approx":300},)"
      R"({"vcodec":"avc1","acodec":"mp4a","height":480,"filesize":50,"filesize_approx":90},)" +
      audio);
  // The 1,000,000 bytes of audio are not added to either entry, because both formats carry sound.
  // For 480 the larger of 50 and 90 is kept.
  EXPECT_EQ(qualities(s), (std::vector<Quality>{{720, 300, 0}, {480, 90, 0}}));

  // Audio-only site: no qualities, the audio size set.
  s = single(audio);
  EXPECT_TRUE(s["qualities"].empty());
  EXPECT_EQ(s["audioSize"], 1000000u);

  // Best audio: AAC, then not DRC, then direct; the later one wins a tie.
  s = single(
      R"({"format_id":"251","vcodec":"none","acodec":"opus","filesize":1,"tbr":500},)"
      R"({"format_id":"140-drc","vcodec":"none","acodec":"mp4a.40.2","filesize":2},)"
      R"({"format_id":"140","vcodec":"none","acodec":"mp4a.40.2","filesize":3,"protocol":"m3u8"},)"
      R"({"format_id":"141","vcodec":"none","acodec":"mp4a.40.2","filesize":4,"protocol":"m3u8"})");
  // Opus loses despite its higher bitrate, and the DRC track loses to the plain ones. The last two
  // tie, so the later size, 4, wins, whereas tied video formats keep the first.
  EXPECT_EQ(s["audioSize"], 4u);

  // Nothing to estimate from: 0, and no audio added to it.
  s = summarize(doc(R"({"formats":[{"vcodec":"avc1","acodec":"none","height":144}]})"),
                "https://x.y/", false);
  EXPECT_EQ(qualities(s), (std::vector<Quality>{{144, 0, 0}}));
}

TEST(Summary, SingleFields) {
  auto s =
      summarize(doc(R"({"title":"Clip","uploader":"NA","channel":"Chan",)"
                    R"("extractor":"generic","webpage_url":"ftp://x/y","duration":12.5,)"
                    R"("is_live":"yes","subtitles":{"live_chat":[],"en-US":[],"de":[],"en":[]},)"
                    R"("thumbnails":[{"url":"https://t/1"},{"url":"https://t/2"},{"id":"3"}]})"),
                "https://example.com/watch?v=1&list=", false);
  EXPECT_EQ(s["type"], "single");
  // The page address in the document is ftp, which is not accepted, so the link given by the
  // caller is used instead.
  EXPECT_EQ(s["url"], "https://example.com/watch?v=1&list=");
  EXPECT_EQ(s["originalUrl"], "https://example.com/watch?v=1&list=");
  EXPECT_EQ(s["title"], "Clip");
  // An uploader of NA counts as missing, so the channel name steps in.
  EXPECT_EQ(s["uploader"], "Chan");
  EXPECT_EQ(s["site"], "generic");
  // The last thumbnail that has an address is taken; the third entry has only an id.
  EXPECT_EQ(s["thumbnail"], "https://t/2");
  EXPECT_EQ(s["duration"], 12.5);
  // Only a real JSON boolean counts; the string "yes" reads as false.
  EXPECT_EQ(s["isLive"], false);
  // Codes come out sorted whatever their order in the document, and live_chat is left out because
  // it is not offered as a subtitle language.
  EXPECT_EQ(s["subtitles"], json::Value::parse(R"(["de","en","en-US"])"));
  // The list parameter counts by its presence, even with an empty value.
  EXPECT_EQ(s["inPlaylist"], true);
  EXPECT_EQ(s["audioSize"], 0u);
  EXPECT_FALSE(s.contains("infoRef"));

  s = summarize(
      doc(R"({"extractor_key":"Youtube","extractor":"youtube","is_live":true,)"
          R"("webpage_url":"https://www.youtube.com/watch?v=1","thumbnail":"https://t/x"})"),
      "https://youtu.be/1", false);
  EXPECT_EQ(s["url"], "https://www.youtube.com/watch?v=1");
  EXPECT_EQ(s["originalUrl"], "https://youtu.be/1");
  // When both are given, extractor_key is preferred over extractor.
  EXPECT_EQ(s["site"], "Youtube");
  EXPECT_EQ(s["isLive"], true);
  EXPECT_EQ(s["thumbnail"], "https://t/x");

  // The key must be exactly list, in lower case and in the query; a fragment does not count, and
  // text that is no link gives false.
  for (const char* link : {"https://e.com/w?playlist=1", "https://e.com/w?List=1", "not a link",
                           "https://e.com/w#list=1"})
    EXPECT_EQ(summarize(doc("{}"), link, false)["inPlaylist"], false) << link;
  // Query keys are percent-decoded before the comparison: li%73t becomes list.
  EXPECT_EQ(summarize(doc("{}"), "https://e.com/w?a=1&li%73t=2", false)["inPlaylist"], true);
}

TEST(Summary, SubtitlesAreCappedAtThirty) {
  std::string subs;
  for (int i = 0; i < 40; ++i)
    subs += (i ? "," : "") + std::string("\"l") + (i < 10 ? "0" : "") + std::to_string(i) + "\":[]";
  auto s =
      summarize(doc(R"({"subtitles":{"live_chat":[],)" + subs + "}}"), "https://e.com/", false);
  ASSERT_EQ(s["subtitles"].size(), 30u);
  EXPECT_EQ(s["subtitles"][0], "l00");
  EXPECT_EQ(s["subtitles"][29], "l29");
}

TEST(Summary, Playlist) {
  auto s =
      summarize(doc(R"({"_type":"playlist","title":"List","uploader":"","channel":"Ch",)"
                    R"("extractor_key":"YoutubeTab","thumbnails":[{"url":"https://t/p"}],)"
                    R"("entries":[null,)"
                    R"({"url":"https://e.com/1","title":"NA","id":"one","duration":61},)"
                    R"({"title":"gone"},)"
                    R"({"url":"abc","webpage_url":" HTTPS://E.com/2\n","title":"Two"},)"
                    R"({"url":"https://e.com/tab","ie_key":"YoutubeTab","title":"Tab"},)"
                    R"({"url":"https://e.com/pl","_type":"playlist","thumbnail":"https://t/e"},)"
                    R"(7]})"),
                "https://e.com/list", false);
  EXPECT_EQ(s["type"], "playlist");
  EXPECT_EQ(s["url"], "https://e.com/list");
  EXPECT_EQ(s["title"], "List");
  EXPECT_EQ(s["uploader"], "Ch");
  EXPECT_EQ(s["site"], "YoutubeTab");
  EXPECT_EQ(s["thumbnail"], "https://t/p");
  // Of seven entries, null, the number 7 and the one without an address are dropped. In the second
  // result abc is no address, so webpage_url is used, trimmed and with scheme and host in lower
  // case. A title of NA falls back to the id, and other missing fields become empty or zero. An
  // entry is a list when its ie_key is YoutubeTab or its _type is playlist.
  auto expected = json::Value::parse(R"([
    {"url":"https://e.com/1","title":"one","duration":61.0,"thumbnail":"","isList":false},
    {"url":"https://e.com/2","title":"Two","duration":0.0,"thumbnail":"","isList":false},
    {"url":"https://e.com/tab","title":"Tab","duration":0.0,"thumbnail":"","isList":true},
    {"url":"https://e.com/pl","title":"","duration":0.0,"thumbnail":"https://t/e","isList":true}
  ])");
  EXPECT_EQ(s["entries"], expected);

  // Entries that are not a list give an empty list.
  EXPECT_TRUE(
      summarize(doc(R"({"_type":"playlist","entries":{}})"), "https://e.com/", false)["entries"]
          .empty());
}

TEST(Summary, Conversions) {
  using engine::round_u64;
  using engine::to_u64;
  EXPECT_EQ(to_u64(-1.5), 0u);
  EXPECT_EQ(to_u64(std::nan("")), 0u);
  EXPECT_EQ(to_u64(2.9), 2u);
  // The input is 2^64, one more than the type can hold. C++ leaves such a cast undefined, so the
  // value has to be clamped before converting.
  EXPECT_EQ(to_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(round_u64(2.5), 3u);
  EXPECT_EQ(round_u64(29.97), 30u);
  EXPECT_EQ(engine::not_na("NA", "b"), "b");
  // The NA marker is matched with its exact case.
  EXPECT_EQ(engine::not_na("na", "b"), "na");
  // Fields of the wrong type read as missing.
  auto v = doc(R"({"a":5,"b":"5","c":null})");
  EXPECT_EQ(engine::json_str(v, "a"), "");
  EXPECT_EQ(engine::json_f64(v, "b"), 0.0);
  EXPECT_EQ(engine::json_f64(v, "a"), 5.0);
  // Looking up a key in an array gives the default as well, so callers need not check the
  // document's shape first.
  EXPECT_EQ(engine::json_str(doc("[1]"), "a"), "");
}

}  // namespace

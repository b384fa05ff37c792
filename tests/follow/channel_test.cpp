/*
 * Checks how a channel link is normalised and how yt-dlp's listing turns into a name and entries.
 * The link functions and read_listing are tested without running anything, the latter on Capture
 * values filled in by hand. The last test goes through latest, which checks the link, runs a
 * scripted yt-dlp from the Rig and returns the same kind of result as read_listing.
 */
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using followtest::answer_for;
using followtest::Rig;

// Spaces around the link and slashes at its end go in each case, even for text that is no link. A
// YouTube host is matched whole and without regard to case; the path keeps its case, so "/@Name//"
// becomes "/@Name/videos".
TEST(VideosUrl, OnlyYouTubeChannelPagesGainTheVideosTab) {
  // Links that already name a tab stay on it, "LIVE" included, and a list parameter marks a
  // playlist, which has no videos tab to add.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://www.youtube.com/@name/", "https://www.youtube.com/@name/videos"},
      {" https://youtube.com/@Name// ", "https://youtube.com/@Name/videos"},
      {"https://m.YouTube.com/@name", "https://m.youtube.com/@name/videos"},
      // The tab goes on the path, not after a query or fragment.
      {"https://youtube.com/@chan?si=Ab12Cd34", "https://youtube.com/@chan/videos?si=Ab12Cd34"},
      {"https://www.youtube.com/@chan/#about", "https://www.youtube.com/@chan/videos#about"},
      {"not a link/", "not a link"},
      {"https://www.youtube.com/@name/shorts", "https://www.youtube.com/@name/shorts"},
      {"https://www.youtube.com/@name/LIVE/", "https://www.youtube.com/@name/LIVE"},
      {"https://www.youtube.com/@name/videos", "https://www.youtube.com/@name/videos"},
      {"https://www.youtube.com/@name/streams", "https://www.youtube.com/@name/streams"},
      {"https://www.youtube.com/c/Name", "https://www.youtube.com/c/Name/videos"},
      {"https://www.youtube.com/user/name", "https://www.youtube.com/user/name/videos"},
      {"https://www.youtube.com/channel/UC123/", "https://www.youtube.com/channel/UC123/videos"},
      {"https://www.youtube.com/playlist?list=PL1", "https://www.youtube.com/playlist?list=PL1"},
      {"https://www.youtube.com/@name?list=x", "https://www.youtube.com/@name?list=x"},
      {"https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=abc"},
      {"https://vimeo.example/@name/", "https://vimeo.example/@name"},
      {"https://notyoutube.com.example/@x", "https://notyoutube.com.example/@x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(follow::videos_url(c.in), c.out) << c.in;
}

TEST(ChannelLink, OneChannelHasOneStoredForm) {
  // Where no channel name is found, less is changed: a playlist keeps its query and "/c/" stays as
  // it is. Links to other sites lose just the fragment, since their query or final slash may carry
  // meaning.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://www.youtube.com/@chan", "https://www.youtube.com/@chan"},
      {" https://youtube.com/@chan?si=Ab12Cd34 ", "https://www.youtube.com/@chan"},
      {"http://m.youtube.com/@chan/featured?app=desktop#x", "https://www.youtube.com/@chan"},
      {"https://www.youtube.com/@chan//videos/", "https://www.youtube.com/@chan"},
      {"https://www.youtube.com/channel/UC123/streams?x=1",
       "https://www.youtube.com/channel/UC123"},
      {"https://www.youtube.com/c/Name#about", "https://www.youtube.com/c/Name"},
      {"https://www.youtube.com/user/name/", "https://www.youtube.com/user/name"},
      {"https://www.youtube.com/playlist?list=PL1#x", "https://www.youtube.com/playlist?list=PL1"},
      {"https://www.youtube.com/c/", "https://www.youtube.com/c/"},
      {"https://vimeo.example/Me/?a=1#top", "https://vimeo.example/Me/?a=1"},
      {"https://vimeo.example/Me#", "https://vimeo.example/Me"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(follow::channel_link(c.in), c.out) << c.in;
}

// One listing mixes good entries with damaged ones. A damaged entry is skipped or loses a field,
// and the rest of the listing is still read.
TEST(ReadListing, NameAndEntriesFromTheListing) {
  engine::Capture run;
  run.success = true;
  run.out = R"(
  {"channel":"","title":"Name - Videos - Videos","entries":[
    {"id":"a","url":"https://v.example/a","title":"A","duration":61.5,
     "thumbnails":[{"url":"https://i.example/small"},{"url":"https://i.example/big"}]},
    {"url":"https://v.example/no-id"},
    {"id":7,"url":"https://v.example/numeric"},
    {"id":"rel","url":"/watch?v=rel"},
    {"id":"b","url":"","webpage_url":"https://v.example/b","duration":"1:02","title":5,
     "thumbnails":[{"url":"https://i.example/x"},"last is not an object"]},
    {"id":"c","url":"https://v.example/c","duration":12,"thumbnails":[]},
    "not an object",
    {"id":"d","webpage_url":"https://v.example/d","thumbnails":[{"url":1}]}
  ]}
  )";
  auto got = follow::read_listing(run);
  ASSERT_TRUE(got.ok()) << got.error();
  // The channel field is empty, so the title serves, with both " - Videos" endings removed.
  EXPECT_EQ(got->name, "Name");
  // Four of the eight are dropped: the one without an id, the one with a numeric id, the one with
  // a relative url and the bare string.
  ASSERT_EQ(got->entries.size(), 4u);
  const auto& a = got->entries[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.title, "A");
  // The last thumbnail in the list is the one taken.
  EXPECT_EQ(a.thumbnail, "https://i.example/big");
  EXPECT_EQ(a.duration, 61.5);
  const auto& b = got->entries[1];
  // An empty url counts as missing, so webpage_url is used.
  EXPECT_EQ(b.url, "https://v.example/b");
  EXPECT_EQ(b.title, "");
  // The last thumbnail is not an object, and the usable one before it is not tried instead.
  EXPECT_EQ(b.thumbnail, "");
  // A duration given as text is not parsed; "1:02" counts as unknown, which is 0.
  EXPECT_EQ(b.duration, 0);
  EXPECT_EQ(got->entries[2].duration, 12);
  EXPECT_EQ(got->entries[3].url, "https://v.example/d");
  EXPECT_EQ(got->entries[3].thumbnail, "");
}

// Each field is passed over when it is empty or not a string. Valid JSON that is not an object
// still gives a listing, with no name and no entries.
TEST(ReadListing, NameFallsBackFromChannelToUploaderToTitle) {
  struct Case {
    const char* json;
    const char* name;
  } cases[] = {
      {R"({"channel":"C","uploader":"U","title":"T"})", "C"},
      {R"({"channel":"","uploader":"U","title":"T"})", "U"},
      {R"({"channel":5,"uploader":"","title":"T - Videos"})", "T"},
      {R"({"title":["x"]})", ""},
      {R"({})", ""},
      {R"([1,2])", ""},
      {R"("text")", ""},
  };
  for (const auto& c : cases) {
    engine::Capture run;
    run.success = true;
    run.out = c.json;
    auto got = follow::read_listing(run);
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(got->name, c.name) << c.json;
    EXPECT_TRUE(got->entries.empty());
  }
}

// Usable output decides first, then the error text. An empty list from a failed run is an error if
// stderr has an ERROR line, but a plain empty channel if it has warnings alone.
TEST(ReadListing, OutcomeFollowsOutputBeforeExitStatus) {
  // Output that is not blank but does not parse gives the general message even with an ERROR line
  // present. Blank output is answered from the last such line: "ERROR: second ERROR: nested" loses
  // both markers and becomes "second nested". "[ERROR]: odd tag" does not contain the exact marker
  // and stays whole.
  struct Case {
    bool success;
    const char* out;
    const char* err;
    const char* answer;  // empty: a listing
  } cases[] = {
      // A failed run whose output lists videos still counts; one that lists
      // none is what yt-dlp prints with the network down.
      {false, R"({"channel":"C","entries":[{"id":"a"}]})", "ERROR: partial", ""},
      {false, R"({"channel":"C","entries":[null]})", "ERROR: Unable to download API page",
       "Unable to download API page"},
      {false, R"({"channel":"C","entries":[]})", "ERROR: \n", "Could not read the channel."},
      {false, R"({"channel":"C","entries":[]})", "warning only\n", ""},
      {true, "", "", "Could not read the channel."},
      {true, "not json", "", "Could not read the channel."},
      {false, "{\"a\":1} trailing", "ERROR: x", "Could not read the channel."},
      {false, " \n", "WARNING: a\nERROR: [youtube] first\r\nERROR: second ERROR: nested\r\nx\n",
       "second nested"},
      {false, "", "[ERROR]: odd tag", "[ERROR]: odd tag"},
      {false, "", "warning only\n", "Could not read the channel."},
      {false, "", "ERROR: \n", "Could not read the channel."},
  };
  for (const auto& c : cases) {
    engine::Capture run;
    run.success = c.success;
    run.out = c.out;
    run.err = c.err;
    auto got = follow::read_listing(run);
    if (*c.answer == '\0') {
      EXPECT_TRUE(got.ok()) << c.out;
    } else {
      ASSERT_FALSE(got.ok()) << c.out;
      EXPECT_EQ(got.error(), c.answer);
    }
  }
}

// Goes through a real process start, so it also covers the exit status and the tool being absent.
TEST(Latest, RunsTheListingAndPassesFailuresOn) {
  Rig rig;
  auto follows = rig.load();
  // The script picks its answer by link: one prints a listing, the other writes to stderr and
  // exits with 1.
  rig.ytdlp(answer_for("https://x.example/ok", R"({"channel":"OK","entries":[]})") +
            "when https://x.example/fail\nerr ERROR: [generic] Unable to download\nexit 1\nend\n");
  auto ok = follows->latest(*rig.engine, "https://x.example/ok");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->name, "OK");
  auto fail = follows->latest(*rig.engine, "https://x.example/fail");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error(), "[generic] Unable to download");

  // A stored link that is not a web link never reaches the tool.
  const std::size_t runs = rig.runs().size();
  // On a command line this text would be read as an option and not as a link, so it has to be
  // refused before the tool starts. The unchanged run count proves that it was.
  auto option = follows->latest(*rig.engine, "--exec=touch /tmp/x");
  ASSERT_FALSE(option.ok());
  EXPECT_EQ(option.error(), "Not a web link: --exec=touch /tmp/x");
  EXPECT_EQ(rig.runs().size(), runs);

  // The engine object already exists when the program is removed, so the failure appears at the
  // start of the run.
  std::filesystem::remove(rig.bin / "yt-dlp");
  auto missing = follows->latest(*rig.engine, "https://x.example/ok");
  ASSERT_FALSE(missing.ok());
  // A result of 0 from rfind with start 0 means the text begins with this prefix; the system's
  // reason after it is not compared.
  EXPECT_EQ(missing.error().rfind("Could not start the download engine: ", 0), 0u)
      << missing.error();
}

}  // namespace

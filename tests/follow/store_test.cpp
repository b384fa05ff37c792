/*
 * Covers how follows are stored and how they are added and removed. Stored text is read into
 * records and written back in one fixed layout, and a file that can't be read is set aside before
 * the next save. Adding works in stages: the link is checked and compared with the stored ones,
 * yt-dlp lists the channel, and the record is saved with the listed videos as seen. Counting the
 * yt-dlp runs shows which refusals happen before any reading.
 */
#include <gtest/gtest.h>

#include <future>

#include "rig.h"

namespace {

namespace fs = std::filesystem;
using followtest::answer_for;
using followtest::listing_json;
using followtest::Rig;

const std::string kChannel = "https://www.youtube.com/@chan";
const std::string kVideos = kChannel + "/videos";

// A record may be an object, where absent keys take empty or zero values and unknown keys are
// ignored, or an array in the written key order. The array here stops after nine values, so 7 is
// `lastNew`, 8 is `downloaded` and the missing tenth, `error`, is empty.
TEST(FollowsFile, RecordsReadLenientlyByKeyOrPosition) {
  Rig rig;
  rig.write_file(R"([{"url":"https://a.example/c","extra":{"x":[1]}},)"
                 R"(["f2","https://b.example/c","B","audio",["x","y"],5,6,7,8],)"
                 R"({"id":"f3","downloaded":4294967295,"added":-5,"error":"boom"}])");
  auto list = rig.load()->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].url, "https://a.example/c");
  EXPECT_EQ(list[0].id, "");
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[0].kind, "");
  EXPECT_TRUE(list[0].seen.empty());
  EXPECT_EQ(list[0].added + list[0].lastCheck + list[0].lastNew, 0);
  EXPECT_EQ(list[0].downloaded, 0u);
  EXPECT_EQ(list[1].kind, "audio");
  EXPECT_EQ(list[1].seen, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(list[1].lastNew, 7);
  EXPECT_EQ(list[1].downloaded, 8u);
  EXPECT_EQ(list[1].error, "");
  // The largest count that fits in 32 bits; one more is treated as damage in the next test.
  EXPECT_EQ(list[2].downloaded, 4294967295u);
  EXPECT_EQ(list[2].added, -5);
  EXPECT_EQ(list[2].error, "boom");
}

// One bad value rejects the whole file and not just its record. The cases include a repeated key,
// counts outside 0 to 4294967295, text after the end, nulls and wrong types, an array with an
// eleventh value, invalid UTF-8, a byte order mark and an empty file.
TEST(FollowsFile, DamagedFileLoadsEmptyAndIsKeptAsBad) {
  const std::string cases[] = {
      R"([{"url":"a","url":"b"}])",
      R"([{"downloaded":-1}])",
      R"([{"downloaded":4294967296}])",
      R"([{"url":"a"}] x)",
      R"([{"url":null}])",
      R"([{"seen":["a",1]}])",
      R"([{"added":1.5}])",
      R"([["f1","u","n","video",[],0,0,0,0,"",1]])",
      R"([5])",
      R"({"url":"a"})",
      "[{\"name\":\"\xff\"}]",
      "\xef\xbb\xbf[]",
      "",
  };
  for (const auto& text : cases) {
    Rig rig;
    rig.write_file(text);
    auto follows = rig.load();
    EXPECT_TRUE(follows->list().empty()) << text;
    // Nothing matches, but the call forces a save, which shows that the damaged text survives in
    // the .bad copy once the file itself is overwritten.
    follows->remove("nothing");
    EXPECT_EQ(rig.file(), "[]") << text;
    EXPECT_EQ(testsupport::read_all(rig.data / "follows.json.bad"), text);
  }
}

// A missing file is a normal first start, unlike an existing empty one, which counts as damaged.
TEST(FollowsFile, MissingFileIsEmptyAndNothingIsSetAside) {
  Rig rig;
  auto follows = rig.load();
  EXPECT_TRUE(follows->list().empty());
  follows->save();
  EXPECT_EQ(rig.file(), "[]");
  EXPECT_FALSE(fs::exists(rig.data / "follows.json.bad"));
  // The temporary name must not be left behind after a save.
  EXPECT_FALSE(fs::exists(rig.data / "follows.json.tmp"));
}

TEST(FollowsFile, PrettyLayoutInKeyOrder) {
  Rig rig;
  // The keys come out of order and some are absent, so the output shows that order and
  // completeness come from the writer, not from the input.
  rig.write_file(R"([{"error":"","seen":["x","y"],"id":"f1","url":"https://a.example/c",)"
                 R"("name":"A","kind":"video","added":1,"lastCheck":2,"downloaded":3},)"
                 R"({"id":"f2"}])");
  auto follows = rig.load();
  follows->save();
  EXPECT_EQ(rig.file(), R"([
  {
    "id": "f1",
    "url": "https://a.example/c",
    "name": "A",
    "kind": "video",
    "seen": [
      "x",
      "y"
    ],
    "added": 1,
    "lastCheck": 2,
    "lastNew": 0,
    "downloaded": 3,
    "error": ""
  },
  {
    "id": "f2",
    "url": "",
    "name": "",
    "kind": "",
    "seen": [],
    "added": 0,
    "lastCheck": 0,
    "lastNew": 0,
    "downloaded": 0,
    "error": ""
  }
])");
  // With false the same records are written on a single line.
  EXPECT_EQ(follow::write_follows(follows->list(), false),
            R"([{"id":"f1","url":"https://a.example/c","name":"A","kind":"video","seen":["x","y"],)"
            R"("added":1,"lastCheck":2,"lastNew":0,"downloaded":3,"error":""},)"
            R"({"id":"f2","url":"","name":"","kind":"","seen":[],"added":0,"lastCheck":0,)"
            R"("lastNew":0,"downloaded":0,"error":""}])");
}

// Ids compare by exact case, so F1 stays when f1 is removed, and a repeated id loses both of its
// records.
TEST(FollowsRemove, DropsEveryExactMatchAndAlwaysRewrites) {
  Rig rig;
  rig.write_file(R"([{"id":"f1"},{"id":"F1"},{"id":"f2"},{"id":"f1"}])");
  auto follows = rig.load();
  follows->remove("f9");
  EXPECT_EQ(follows->list().size(), 4u);
  // The file was written by hand on one line, so a line break proves that even a removal without a
  // match saved it.
  EXPECT_NE(rig.file().find("\n"), std::string::npos);  // rewritten pretty
  follows->remove("f1");
  auto list = follows->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "F1");
  EXPECT_EQ(list[1].id, "f2");
  auto stored = follow::read_follows(rig.file());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 2u);
}

TEST(FollowsAdd, FollowsWithTheChannelsCurrentVideosSeen) {
  Rig rig;
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", followtest::ids(15, 1))));
  auto follows = rig.load();
  // A share link of a tab: the channel is stored by its path alone, and
  // yt-dlp reads its videos tab.
  auto added =
      follows->add(*rig.engine, "  https://youtube.com/@chan/featured?si=Ab12Cd34#x ", "audio");
  ASSERT_TRUE(added.ok()) << added.error();
  // The letter f followed by the clock's milliseconds.
  EXPECT_EQ(added->id, "f1734220800000");
  EXPECT_EQ(added->url, kChannel);
  EXPECT_EQ(added->name, "Chan");
  EXPECT_EQ(added->kind, "audio");
  EXPECT_EQ(added->seen, followtest::ids(15, 1));
  EXPECT_EQ(added->added, followtest::kStart);
  EXPECT_EQ(added->lastCheck, followtest::kStart);
  EXPECT_EQ(added->lastNew, 0);
  EXPECT_EQ(added->downloaded, 0u);

  auto runs = rig.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The exact arguments matter: the user's own yt-dlp configuration is ignored, entries are listed
  // without being opened, and just the first 15 are asked for.
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"--ignore-config", "--encoding", "utf-8", "--no-warnings",
                                      "--flat-playlist", "-J", "--playlist-items", "1-15",
                                      "--cache-dir", (rig.data / "cache").string(), kVideos}));
  auto stored = follow::read_follows(rig.file());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].seen.size(), 15u);
  // Nothing is queued by following.
  EXPECT_TRUE(rig.engine->jobs().empty());
}

TEST(FollowsAdd, KindNameAndRefusals) {
  Rig rig;
  const std::string other = "https://vimeo.example/someone/";
  // The rig's clock stands still, and the answer for the second link is keyed without the trailing
  // slash that `other` has.
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"a"})) +
            // A listing that names no channel.
            answer_for("https://vimeo.example/someone",
                       R"({"entries":[{"id":"b","url":"https://vimeo.example/1"}]})") +
            answer_for("https://www.youtube.com/@empty/videos", R"({"channel":"E","entries":[]})"));
  auto follows = rig.load();

  // Only the exact text "audio" selects audio; a capital letter, an empty text or an unknown word
  // falls back to video.
  for (const char* kind : {"Audio", "", "video ", "torrent"}) {
    rig.now->fetch_add(1);
    auto a = follows->add(*rig.engine, kChannel, kind);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->kind, "video") << kind;
    // The channel has to be removed again, or the next round would be refused as already followed.
    follows->remove(a->id);
  }
  auto o = follows->add(*rig.engine, other, "audio");
  ASSERT_TRUE(o.ok()) << o.error();
  // With no channel name in the listing, the link takes its place. Record and name keep the
  // trailing slash, although yt-dlp was given the link without it.
  EXPECT_EQ(o->name, other);
  EXPECT_EQ(o->url, "https://vimeo.example/someone/");

  auto empty = follows->add(*rig.engine, "https://www.youtube.com/@empty", "video");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "No videos found at this link. Use a channel link (youtube.com/@name).");
  // The empty channel was not stored; the one follow left is `o`.
  EXPECT_EQ(follows->list().size(), 1u);

  const std::size_t runs_before = rig.runs().size();
  for (const char* link :
       {"www.youtube.com/@chan", "ftp://www.youtube.com/@chan", "", "  ", "--exec=touch x"}) {
    auto bad = follows->add(*rig.engine, link, "video");
    ASSERT_FALSE(bad.ok()) << link;
    EXPECT_EQ(bad.error(), "Paste the link of a channel (e.g. https://www.youtube.com/@name).");
  }
  // An unchanged run count shows that these links were turned down before yt-dlp was started.
  EXPECT_EQ(rig.runs().size(), runs_before);
}

TEST(FollowsAdd, SameChannelIsRefusedWithoutReading) {
  Rig rig;
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"a"})) +
            answer_for("https://vimeo.example/Me", listing_json("Me", {"b"})));
  auto follows = rig.load();
  ASSERT_TRUE(follows->add(*rig.engine, kChannel, "video").ok());
  ASSERT_TRUE(follows->add(*rig.engine, "https://vimeo.example/Me", "video").ok());
  const std::size_t runs_before = rig.runs().size();
  // For YouTube the scheme, a www or m host, the tab, the query and the fragment make no
  // difference. The other site shows that letter case, a trailing slash and a fragment are ignored
  // there as well.
  for (const char* link :
       {"https://www.YouTube.com/@Chan", "https://www.youtube.com/@chan///",
        " https://www.youtube.com/@chan/videos\t", "https://www.youtube.com/@chan/Videos/",
        "https://vimeo.example/me/", "https://youtube.com/@chan", "http://www.youtube.com/@chan",
        "https://m.youtube.com/@chan", "https://youtube.com/@chan?si=Ab12Cd34",
        "https://www.youtube.com/@chan/featured",
        "https://www.youtube.com/@chan/videos?view=0&sort=dd",
        "https://www.youtube.com/@chan#about", "https://m.youtube.com/@chan?app=desktop",
        "https://vimeo.example/Me#top"}) {
    auto again = follows->add(*rig.engine, link, "video");
    ASSERT_FALSE(again.ok()) << link;
    EXPECT_EQ(again.error(), "You already follow this channel.");
  }
  // The duplicates are recognised from the link alone, so none of them costs a read.
  EXPECT_EQ(rig.runs().size(), runs_before);
  EXPECT_EQ(follows->list().size(), 2u);
}

// Both additions can pass the first duplicate check while the list is still empty, so the
// comparison has to be repeated when the record is stored.
TEST(FollowsAdd, OverlappingAdditionsStoreOneRecordWithUniqueIds) {
  Rig rig;
  // Both readings are under way before either stores its record.
  rig.ytdlp("sleep 400\n" + answer_for(kVideos, listing_json("Chan", {"a"})) +
            answer_for("https://x.example/two", listing_json("Two", {"b"})));
  auto follows = rig.load();
  auto first =
      std::async(std::launch::async, [&] { return follows->add(*rig.engine, kChannel, "video"); });
  auto second = std::async(std::launch::async,
                           [&] { return follows->add(*rig.engine, kChannel + "/", "video"); });
  auto third = std::async(std::launch::async, [&] {
    return follows->add(*rig.engine, "https://x.example/two", "video");
  });
  auto a = first.get();
  auto b = second.get();
  auto c = third.get();
  // Either one may win, so the test asks only that exactly one succeeds and that the other gets
  // the usual refusal.
  EXPECT_NE(a.ok(), b.ok());
  EXPECT_EQ((a.ok() ? b : a).error(), "You already follow this channel.");
  ASSERT_TRUE(c.ok());
  auto list = follows->list();
  ASSERT_EQ(list.size(), 2u);
  // Same millisecond on the clock, still two ids.
  EXPECT_NE(list[0].id, list[1].id);
}

}  // namespace

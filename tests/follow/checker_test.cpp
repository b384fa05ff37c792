/*
 * Exercises a pass over the followed channels: stored links are listed through a fake yt-dlp, ids
 * missing from a follow's `seen` are handed on as jobs, and the records and their file are
 * updated. Most tests write the stored file first, then load it and call `check_all` directly,
 * with a recording callback or the real engine taking the jobs. The last group instead starts the
 * background checker, mostly on a sped-up clock, and must stop it before looking at its results.
 * What counts as new rests on `seen` alone, so the tests follow that list closely through
 * refusals, removals, trimming and shutdown.
 */
#include <gtest/gtest.h>

#include <future>

#include "rig.h"
#include "support/scaled_clock.h"
#include "util/capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using followtest::answer_for;
using followtest::ids;
using followtest::listing_json;
using followtest::Rig;
using testsupport::ScaledClock;

const std::string kChannel = "https://www.youtube.com/@chan";
// The link yt-dlp is given when `kChannel` is followed, so the fake's answers are keyed by this
// one and not by the stored link.
const std::string kVideos = kChannel + "/videos";

// What the checker would have submitted, per call; answers with `fail`.
struct RecordingAdder {
  // Refused calls are recorded too, because the jobs are stored before `fail` is looked at.
  std::vector<std::vector<engine::NewJob>> calls;
  bool fail = false;
  // The returned callback holds `this`, so the recorder has to outlive the check that uses it.
  // `fail` is read when the callback runs.
  follow::Adder adder() {
    return
        [this](const std::vector<engine::NewJob>& jobs) -> util::Result<std::vector<std::string>> {
          calls.push_back(jobs);
          if (fail) return util::Err("Not a web link: x");
          // The reply carries one id per job, so three jobs give three ids.
          return std::vector<std::string>(jobs.size(), "id");
        };
  }
};

// Builds the stored JSON of one follow directly, bypassing `add`, so a test can choose any `seen`,
// kind or link, even one that `add` would refuse.
std::string one_follow(const std::string& id, const std::string& url, const std::string& kind,
                       const std::vector<std::string>& seen, const std::string& name = "Chan") {
  follow::Follow f;
  f.id = id;
  f.url = url;
  f.name = name;
  f.kind = kind;
  f.seen = seen;
  // These stamps of 1 lie far from `kStart`, so a test can tell an untouched record from one that
  // a check has stamped.
  f.added = 1;
  f.lastCheck = 1;
  // One below the largest 32-bit unsigned value: one more video still fits, a second takes the
  // count round to 0.
  f.downloaded = 4294967294u;
  util::json::Writer w;
  follow::write_follow(w, f);
  return w.take();
}

TEST(CheckAll, QueuesUnseenVideosOldestFirstWithTheFollowsKind) {
  Rig rig;
  // 15 listed, the 3 newest (v15, v14, v13) unseen; one new on the audio one.
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(15, 1))) +
            answer_for("https://a.example/music",
                       R"({"uploader":"Tunes","entries":[)"
                       R"({"id":"n","url":"https://a.example/n","title":"","duration":0},)"
                       R"({"id":"o","url":"https://a.example/o"}]})"));
  rig.write_file("[" + one_follow("f1", kChannel, "clip", ids(12, 1)) + "," +
                 one_follow("f2", "https://a.example/music", "audio", {"o"}, "") + "]");
  auto follows = rig.load();
  rig.now->store(followtest::kStart + 1000);
  RecordingAdder add;

  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 4u);

  // One call per follow that has something new, in the order of the stored list.
  ASSERT_EQ(add.calls.size(), 2u);
  const auto& video = add.calls[0];
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].url, followtest::video_url("v13"));
  EXPECT_EQ(video[2].url, followtest::video_url("v15"));
  EXPECT_EQ(video[0].title, "Video v13");
  EXPECT_EQ(video[0].duration, 60.0);
  EXPECT_EQ(video[0].kind, "clip");
  EXPECT_EQ(video[0].quality, "720");
  EXPECT_EQ(video[0].format, "mkv");
  EXPECT_EQ(video[0].playlist, "Chan");
  EXPECT_FALSE(video[0].subs);
  // Optional fields must be absent, not merely empty.
  EXPECT_FALSE(video[0].site || video[0].dir || video[0].thumbnail || video[0].referer ||
               video[0].cookieRef || video[0].infoRef || video[0].fileName || video[0].section ||
               video[0].startAt);
  const auto& audio = add.calls[1];
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].kind, "audio");
  // The engine's default quality of 720 shows up on the clip above but not on an audio job, which
  // asks for "best".
  EXPECT_EQ(audio[0].quality, "best");
  EXPECT_EQ(audio[0].format, "m4a");
  // The listing gave an empty title and a duration of 0; both arrive as "not known" instead of as
  // values.
  EXPECT_FALSE(audio[0].title.has_value());
  EXPECT_FALSE(audio[0].duration.has_value());
  EXPECT_EQ(audio[0].playlist, "");  // the follow's name, empty as it is

  auto list = follows->list();
  std::vector<std::string> seen = ids(12, 1);
  for (const char* id : {"v13", "v14", "v15"})
    seen.push_back(id);
  // New ids go to the end, oldest first: v12 to v1 were stored, then v13, v14 and v15 follow.
  EXPECT_EQ(list[0].seen, seen);
  EXPECT_EQ(list[0].downloaded, 1u);  // 4294967294 + 3, wrapped
  EXPECT_EQ(list[0].lastNew, followtest::kStart + 1000);
  EXPECT_EQ(list[0].lastCheck, followtest::kStart + 1000);
  EXPECT_EQ(list[1].seen, (std::vector<std::string>{"o", "n"}));
  // Reading the file back shows that the check saved its result and did not just change the list
  // in memory.
  auto stored = follow::read_follows(rig.file());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0].seen, seen);

  // Everything is seen now.
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u);
  EXPECT_EQ(add.calls.size(), 2u);
}

TEST(CheckAll, AVideoListedTwiceIsQueuedOnce) {
  Rig rig;
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"v3", "v2", "v3", "v1"})));
  rig.write_file("[" + one_follow("f1", kChannel, "video", {"v1"}) + "]");
  auto follows = rig.load();
  RecordingAdder add;
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 2u);
  ASSERT_EQ(add.calls.size(), 1u);
  ASSERT_EQ(add.calls[0].size(), 2u);
  EXPECT_EQ(add.calls[0][0].url, followtest::video_url("v3"));
  EXPECT_EQ(add.calls[0][1].url, followtest::video_url("v2"));
  // The order shows how the repeat is dropped. Read from the oldest end the listing is v1, v3, v2,
  // v3; v1 is seen, the first v3 and v2 are taken, and the second v3 is skipped.
  EXPECT_EQ(follows->list()[0].seen, (std::vector<std::string>{"v1", "v3", "v2"}));
}

// Records are compared by link when a channel is added, but a file may already hold two links to
// one channel. The second follow must then notice that the first has queued v3 in the same pass.
TEST(CheckAll, FollowsStoredInTwoFormsOfOneChannelQueueANewVideoOnce) {
  Rig rig;
  // Both stored links list the same channel.
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"v3", "v1"})) +
            answer_for(kVideos + "?si=Ab12", listing_json("Chan", {"v3", "v1"})));
  rig.write_file("[" + one_follow("f1", kChannel, "video", {"v1"}) + "," +
                 one_follow("f2", kChannel + "?si=Ab12", "video", {"v1"}) + "]");
  auto follows = rig.load();
  RecordingAdder add;
  // The video counts once in the total, although two follows found it.
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 1u);
  ASSERT_EQ(add.calls.size(), 1u);
  EXPECT_EQ(add.calls[0].at(0).url, followtest::video_url("v3"));
  // Both have it as seen, so neither queues it later.
  for (const auto& f : follows->list())
    EXPECT_EQ(f.seen, (std::vector<std::string>{"v1", "v3"})) << f.id;
}

TEST(CheckAll, JustFollowedChannelQueuesNothingAndNewVideosReachTheEngine) {
  Rig rig;
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(15, 1))));
  auto follows = rig.load();
  ASSERT_TRUE(follows->add(*rig.engine, kChannel, "video").ok());
  // `add` stored the listed videos as seen, so the first check has nothing left to queue and
  // `lastNew` stays 0.
  EXPECT_EQ(follows->check_all(*rig.engine), 0u);
  EXPECT_TRUE(rig.engine->jobs().empty());
  EXPECT_EQ(follows->list()[0].lastNew, 0);

  // The listing moves on by two: v17 to v3 are shown, v15 to v3 are known, which leaves v16 and
  // v17.
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(17, 3))));
  EXPECT_EQ(follows->check_all(*rig.engine), 2u);
  auto jobs = rig.engine->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].url, followtest::video_url("v16"));
  EXPECT_EQ(jobs[1].url, followtest::video_url("v17"));
  EXPECT_EQ(jobs[0].playlist, "Chan");
  EXPECT_EQ(jobs[0].quality, "720");
  EXPECT_EQ(follows->list()[0].downloaded, 2u);
}

TEST(CheckAll, FailuresAreRecordedAndRetried) {
  Rig rig;
  rig.write_file("[" + one_follow("f1", kChannel, "video", {"v1"}) + "]");
  auto follows = rig.load();
  RecordingAdder add;

  // The reading fails: the reason is kept, only lastCheck moves.
  rig.ytdlp("err ERROR: [youtube] This channel does not exist.\nexit 1\n");
  rig.now->store(followtest::kStart + 1);
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u);
  auto f = follows->list()[0];
  // The leading "ERROR: " of yt-dlp's line is cut off before the reason is stored.
  EXPECT_EQ(f.error, "[youtube] This channel does not exist.");
  EXPECT_EQ(f.lastCheck, followtest::kStart + 1);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"v1"}));
  EXPECT_EQ(f.downloaded, 4294967294u);
  EXPECT_TRUE(add.calls.empty());

  // The engine refuses: nothing is marked seen, so the next check retries.
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(3, 1))));
  add.fail = true;
  rig.now->store(followtest::kStart + 2);
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u);
  f = follows->list()[0];
  // The stored text is a general one; the message the adder returned is not shown here.
  EXPECT_EQ(f.error, "Could not add the new videos.");
  EXPECT_EQ(f.lastCheck, followtest::kStart + 2);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"v1"}));
  EXPECT_EQ(f.lastNew, 0);

  add.fail = false;
  // The clock was not moved, so this success is stamped `kStart + 2`, which the next check must
  // leave in `lastNew`.
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 2u);
  // The refused call is the first entry, so the retry is found at index 1, again with both v2 and
  // v3.
  ASSERT_EQ(add.calls.size(), 2u);
  EXPECT_EQ(add.calls[1].size(), 2u);
  f = follows->list()[0];
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.seen, (std::vector<std::string>{"v1", "v2", "v3"}));

  // Nothing new: the error stays clear, lastNew and the count stay.
  rig.now->store(followtest::kStart + 3);
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u);
  auto g = follows->list()[0];
  EXPECT_EQ(g.lastCheck, followtest::kStart + 3);
  EXPECT_EQ(g.lastNew, f.lastNew);
  EXPECT_EQ(g.downloaded, f.downloaded);
}

// 298 stored ids plus 5 new ones make 303, so the three at the front, old0 to old2, are dropped
// and old3 leads.
TEST(CheckAll, SeenKeepsTheNewest300) {
  Rig rig;
  std::vector<std::string> old;
  for (int i = 0; i < 298; ++i)
    old.push_back("old" + std::to_string(i));
  rig.write_file("[" + one_follow("f1", kChannel, "video", old) + "]");
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(5, 1))));
  auto follows = rig.load();
  RecordingAdder add;
  EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 5u);
  const auto seen = follows->list()[0].seen;
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), "old3");
  EXPECT_EQ(seen.back(), "v5");
}

// A reply longer than the 15 items asked for, and a `seen` whose newest ids
// lead (a follow's first listing): no check queues an old video again.
TEST(CheckAll, OnlyNewVideosAreQueuedCheckAfterCheck) {
  {
    Rig rig;
    rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(400, 1))));
    auto follows = rig.load();
    auto added = follows->add(*rig.engine, kChannel, "video");
    ASSERT_TRUE(added) << added.error();
    // Of the 400 entries only the first 15 are taken, v400 to v386. Were the check to look further
    // down than `add` did, v385 would pass for a new video.
    EXPECT_EQ(added->seen, ids(400, 386));
    RecordingAdder add;
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u) << round;
    EXPECT_TRUE(add.calls.empty());
  }
  {
    Rig rig;
    // 15 listed ids at the front and 290 old ones behind them make 305, five over the limit.
    // Dropping simply from the front would lose v20 to v16, which are still listed, and the next
    // check would queue them again.
    std::vector<std::string> seen = ids(20, 6);
    for (int i = 0; i < 290; ++i)
      seen.push_back("old" + std::to_string(i));
    rig.write_file("[" + one_follow("f1", kChannel, "video", seen) + "]");
    rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(20, 6))));
    auto follows = rig.load();
    RecordingAdder add;
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(follows->check_all(*rig.engine, add.adder()), 0u) << round;
    const auto kept = follows->list()[0].seen;
    ASSERT_EQ(kept.size(), 300u);
    // Ids still in the listing are spared by the trimming, so old0 to old4 go instead: 15 listed
    // ids plus old5 to old289 make exactly 300.
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 15), ids(20, 6));
    EXPECT_EQ(kept[15], "old5");
  }
}

// A direct call saves even with no follows and no yt-dlp installed, unlike a timed pass, which
// leaves the file alone in those cases.
TEST(CheckAll, EmptyListStillWritesTheFile) {
  Rig rig;
  auto follows = rig.load();
  EXPECT_EQ(follows->check_all(*rig.engine), 0u);
  EXPECT_EQ(rig.file(), "[]");
}

TEST(CheckAll, SecondCheckAnswersZeroAtOnce) {
  Rig rig;
  rig.write_file("[" + one_follow("f1", kChannel, "video", {}) + "]");
  // The sleep stands outside any "when" block, so it holds up the run whatever link is asked for.
  rig.ytdlp("sleep 1500\n" + answer_for(kVideos, listing_json("Chan", {"a", "b"})));
  auto follows = rig.load();
  // The future is declared after `rig` and `follows`, so if an assertion leaves the test early,
  // its destructor waits for the check before the objects the lambda refers to are destroyed.
  auto first = std::async(std::launch::async, [&] { return follows->check_all(*rig.engine); });
  // The second call is only meaningful once the first is under way, and a recorded run proves
  // that.
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.runs().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(follows->check_all(*rig.engine), 0u);
  // Had the second call waited for the first, it would have taken most of the 1.5 s read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(rig.runs().size(), 1u);
  EXPECT_EQ(first.get(), 2u);
}

// The check must merge its result into the list as it is after the read. Writing back a copy taken
// at the start would bring f1 back.
TEST(CheckAll, ChannelRemovedDuringTheCheckStaysRemoved) {
  Rig rig;
  rig.write_file("[" + one_follow("f1", kChannel, "video", {}) + "," +
                 one_follow("f2", "https://b.example/c", "video", {}) + "]");
  rig.ytdlp("sleep 4000\n" + answer_for(kVideos, listing_json("Chan", {"a", "b"})) +
            answer_for("https://b.example/c", listing_json("B", {"c"})));
  auto follows = rig.load();
  auto check = std::async(std::launch::async, [&] { return follows->check_all(*rig.engine); });
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.runs().size() == 1; }));
  // The list and removal stay answerable while the channel is read: both
  // are done before the read is. (Not a time bound: the removal's save
  // syncs the disk, which a busy machine can make slow.)
  follows->remove("f1");
  EXPECT_EQ(follows->list().size(), 1u);
  // A timeout here means the check is still running, so the removal really did happen in the
  // middle of it.
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
  // Its videos were already on their way; only the remaining channel counts.
  EXPECT_EQ(check.get(), 1u);
  // Jobs a and b from the removed channel and c from the other one.
  EXPECT_EQ(rig.engine->jobs().size(), 3u);
  auto stored = follow::read_follows(rig.file());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, "f2");
  EXPECT_EQ((*stored)[0].seen, (std::vector<std::string>{"c"}));
}

// yt-dlp would take this text for an option, so the link is checked before any run starts and the
// refusal is kept as the follow's error.
TEST(CheckAll, StoredLinkThatIsNotAWebLinkIsRecordedNotRun) {
  Rig rig;
  rig.write_file("[" + one_follow("f1", "--exec=touch /tmp/owned", "video", {}) + "]");
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"a"})));
  auto follows = rig.load();
  EXPECT_EQ(follows->check_all(*rig.engine), 0u);
  EXPECT_TRUE(rig.runs().empty());
  EXPECT_EQ(follows->list()[0].error, "Not a web link: --exec=touch /tmp/owned");
}

TEST(Checker, TimedCheckAnnouncesWhatItQueued) {
  Rig rig;
  rig.write_file("[" + one_follow("f1", kChannel, "video", {"v1"}) + "]");
  rig.ytdlp(answer_for(kVideos, listing_json("Chan", ids(3, 1))));
  auto follows = rig.load();
  // Three hours pass in about 0.1 s.
  auto clock = std::make_shared<ScaledClock>(100000);
  follows->start(rig.engine, rig.shell, {}, clock);
  ASSERT_TRUE(rig.shell->wait_for_event("follows-changed", 1, 10000));
  // Read right after the event, this time shows that the first pass waited its 120 simulated
  // seconds.
  const double first_at = clock->seconds();
  // Later passes find nothing new and stay quiet.
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.runs().size() >= 3; }));
  // Stopping first means no further pass can add an event or a job while the results are compared.
  follows->stop();
  const auto events = rig.shell->events_named("follows-changed");
  ASSERT_EQ(events.size(), 1u);
  // The payload is the number of videos queued, here v2 and v3.
  EXPECT_EQ(events[0].payload, "2");
  EXPECT_GE(first_at, 120.0);
  // The third run is two intervals after the first pass: 120 + 2 * 10800 = 21720 simulated
  // seconds, or about 0.2 s of real time.
  EXPECT_GE(clock->seconds(), 120.0 + 2 * 10800.0);
  EXPECT_EQ(rig.engine->jobs().size(), 2u);
}

TEST(Checker, PassIsSkippedWithoutToolsOrChannels) {
  for (bool tools : {false, true}) {
    Rig rig;
    // Both texts differ from what a save would write, "[]" or the indented layout, so finding them
    // unchanged proves that the pass did not save.
    const std::string hand_written =
        tools ? "[ ]" : "[" + one_follow("f1", kChannel, "video", {}) + "]";
    rig.write_file(hand_written);
    if (tools) rig.ytdlp(answer_for(kVideos, listing_json("Chan", {"a"})));
    auto follows = rig.load();
    auto clock = std::make_shared<ScaledClock>(100000);
    follows->start(rig.engine, rig.shell, {}, clock);
    // Long enough for several passes to fall due: 120 + 3 * 10800 = 32520 simulated seconds.
    ASSERT_TRUE(testsupport::wait_for([&] { return clock->seconds() > 120.0 + 3 * 10800.0; }));
    follows->stop();
    EXPECT_TRUE(rig.runs().empty());
    EXPECT_EQ(rig.file(), hand_written);
    EXPECT_TRUE(rig.shell->events_named("follows-changed").empty());
  }
}

TEST(Checker, QuitEndsTheWaitAndAReadingInFlight) {
  {
    Rig rig;
    auto follows = rig.load();
    // With the default timing the checker is still in its opening wait, which `stop` has to cut
    // short.
    follows->start(rig.engine, rig.shell);
    const auto t0 = std::chrono::steady_clock::now();
    follows->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  Rig rig;
  rig.write_file("[" + one_follow("f1", "https://a.example/c", "video", {}) + "," +
                 one_follow("f2", kChannel, "video", {}) + "]");
  rig.ytdlp(answer_for("https://a.example/c", listing_json("A", {"a"})) + "when " + kVideos +
            "\nsleep 60000\nend\n");
  auto follows = rig.load();
  // No opening wait and an hour between passes, so the test sees a single pass.
  follows->start(rig.engine, rig.shell, {0ms, 1h});
  // Channels are read one after another, so a second run means the first channel is done and the
  // 60 s sleep of the other has begun.
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.runs().size() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  // Quit's order: the program's stop first, then every captured run is
  // killed, then the checker is joined.
  rig.engine->stop_tool_runs();
  util::kill_captured_runs();
  follows->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // What the first channel queued is on disk, so a restart does not queue it
  // again; the interrupted one is left as it was.
  auto stored = follow::read_follows(rig.file());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0].seen, (std::vector<std::string>{"a"}));
  // A read cut off by quitting is not recorded as a failure: no error is stored and `lastCheck`
  // keeps the 1 it was written with.
  EXPECT_EQ((*stored)[1].error, "");
  EXPECT_EQ((*stored)[1].lastCheck, 1);
  EXPECT_EQ(rig.engine->jobs().size(), 1u);
  // A stopped owner answers quickly from then on.
  EXPECT_EQ(follows->check_all(*rig.engine), 0u);
}

}  // namespace

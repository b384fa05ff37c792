// The product's page in the real program's window: start-up, the download
// list and its row actions, driven through WebKitWebDriver under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "page_test.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using guitest::Json;
using namespace std::chrono_literals;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PageGui : public guitest::PageTest {
 protected:
  // The texts of a card's parts, or null when there is no card for the id.
  Json card(const std::string& id) {
    return js(R"(
      const c = document.querySelector('#list .card[data-id="' + arguments[0] + '"]');
      if (!c) return null;
      const texts = (sel) => Array.from(c.querySelectorAll(sel), (n) => n.textContent);
      return {
        status: c.dataset.status,
        title: c.querySelector('.card-title').textContent,
        titleElements: c.querySelector('.card-title').children.length,
        tags: texts('.card-meta > span'),
        stat: texts('.card-stat > span'),
        err: c.querySelector('.card-err').hidden ? null : c.querySelector('.card-err').textContent,
        errTitle: c.querySelector('.card-err').title,
        bar: c.querySelector('.bar > i').style.transform,
        barShown: getComputedStyle(c.querySelector('.bar')).display !== 'none',
        actions: Array.from(c.querySelectorAll('.card-actions button'), (b) => b.title),
      };)",
              Json::array({id}));
  }

  Json list_ids() {
    return js("return Array.from(document.querySelectorAll('#list .card'), (c) => c.dataset.id)");
  }

  Json counts() {
    return js(
        "return ['c-all', 'c-active', 'c-done', 'c-failed'].map((id) => "
        "document.getElementById(id).textContent)");
  }
};

TEST_F(PageGui, StartUpDrawsTheListAndRowActionsGoThroughTheEngine) {
  const fs::path kept = box_.write("home/Downloads/kept clip.mp4", "media");
  const fs::path gone = box_.path("home/Downloads/gone.zip");
  const std::int64_t later = now_ms() + 3LL * 24 * 3600 * 1000;
  const std::string markup = "<img src=x onerror=\"window.__pwned=1\">";
  seed_jobs(Json::array({
      Json{{"id", "done-kept"},
           {"url", "https://example.com/kept"},
           {"title", "Kept clip"},
           {"kind", "video"},
           {"quality", "720"},
           {"format", "mp4"},
           {"status", "done"},
           {"file", kept.string()},
           {"total", 5},
           {"created", 500}},
      Json{{"id", "done-gone"},
           {"url", "https://files.example.com/gone.zip"},
           {"title", "gone.zip"},
           {"kind", "file"},
           {"status", "done"},
           {"file", gone.string()},
           {"created", 1000}},
      Json{{"id", "failed"},
           {"url", "https://example.com/v"},
           {"title", "Gone clip"},
           {"kind", "video"},
           {"quality", "best"},
           {"status", "error"},
           {"error", "ERROR: [generic] HTTP Error 404: Not Found"},
           {"created", 2000}},
      Json{{"id", "paused"},
           {"url", "https://example.com/p"},
           {"title", markup},
           {"kind", "video"},
           {"quality", "1080"},
           {"format", ""},
           {"status", "paused"},
           {"progress", 40.7},
           {"downloaded", 0},
           {"total", 1048576},
           {"speed", 5000},
           {"eta", 30},
           {"created", 3000}},
      Json{{"id", "later"},
           {"url", "https://example.com/a"},
           {"title", "Night song"},
           {"kind", "audio"},
           {"format", "best"},
           {"site", "Soundcloud"},
           {"status", "scheduled"},
           {"startAt", later},
           {"created", 4000}},
  }));
  start_program();

  // Newest first, with the sidebar counters.
  EXPECT_EQ(list_ids(), Json({"later", "paused", "failed", "done-gone", "done-kept"}));
  EXPECT_EQ(counts(), Json({"5", "1", "2", "2"}));
  EXPECT_EQ(js("return document.getElementById('empty').hidden"), true);
  std::ofstream(KQZ_PAGE_SCREENSHOT, std::ios::binary) << wd().screenshot();

  // A title holding markup is shown as text and never parsed.
  Json paused = card("paused");
  EXPECT_EQ(paused["title"], markup);
  EXPECT_EQ(paused["titleElements"], 0);
  EXPECT_EQ(js("return typeof window.__pwned"), "undefined");
  EXPECT_EQ(paused["tags"][0], "1080p · MP4");
  // Paused: the percentage, but no speed and no remaining time; with nothing
  // received yet, no size either (not " of 1.0 MB").
  EXPECT_EQ(paused["stat"], Json({"Paused", "40%"}));
  EXPECT_EQ(paused["bar"], "scaleX(0.407)");
  EXPECT_EQ(paused["actions"], Json({"Resume", "Cancel"}));

  Json failed = card("failed");
  EXPECT_EQ(failed["err"],
            "This video is no longer available — It may have been deleted or made private.");
  EXPECT_EQ(failed["errTitle"], "ERROR: [generic] HTTP Error 404: Not Found");
  EXPECT_EQ(failed["barShown"], false);
  EXPECT_EQ(failed["actions"], Json({"Try again", "Remove from list"}));

  Json scheduled = card("later");
  EXPECT_EQ(scheduled["tags"], Json({"Audio", "SoundCloud"}));
  EXPECT_EQ(scheduled["stat"][0].get<std::string>().rfind("Starts ", 0), 0u) << scheduled;
  EXPECT_EQ(scheduled["actions"], Json({"Start now", "Cancel"}));

  Json done = card("done-kept");
  EXPECT_EQ(done["stat"][0], "Completed");
  EXPECT_EQ(done["stat"][1], "5 B");
  EXPECT_EQ(done["actions"],
            Json({"Play", "Convert to MP4, MP3, 3GP…", "Show in folder", "Remove"}));
  EXPECT_EQ(card("done-gone")["actions"], Json({"Open", "Show in folder", "Remove"}));

  // Cancel goes through the engine; its job event rewrites the same card.
  js("document.querySelector('.card[data-id=\"later\"]').__mark = 1; return null;");
  act("later", "Cancel");
  ASSERT_TRUE(eventually([&] { return card("later")["status"] == "canceled"; }));
  Json canceled = card("later");
  EXPECT_EQ(canceled["stat"], Json({"Canceled"}));
  EXPECT_EQ(canceled["actions"], Json({"Try again", "Remove from list"}));
  EXPECT_EQ(js("return document.querySelector('.card[data-id=\"later\"]').__mark"), 1);
  EXPECT_EQ(counts(), Json({"5", "0", "2", "3"}));

  // Remove from list: the job-removed event takes the card away.
  act("later", "Remove from list");
  ASSERT_TRUE(eventually([&] { return card("later").is_null(); }));
  EXPECT_EQ(counts()[0], "4");

  // A failed command shows its own text in an error notice.
  act("done-gone", "Open");
  ASSERT_TRUE(eventually([&] {
    return js("return Array.from(document.querySelectorAll('#toasts .toast.err span'), (s) => "
              "s.textContent)") == Json({"The file was moved or deleted."});
  }));

  // The removal question: Escape answers it alone and leaves the dialog
  // behind it open; the page's own Escape then closes that one.
  js("document.getElementById('convOverlay').hidden = false; return null;");
  act("done-kept", "Remove");
  EXPECT_EQ(js("return document.getElementById('confirmTitle').textContent"),
            "Remove this download?");
  EXPECT_EQ(js("return document.getElementById('confirmText').textContent"), "Kept clip");
  EXPECT_EQ(js("return document.activeElement.textContent"), "Remove from list");
  const std::string escape =
      "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
      "return ['confirmOverlay', 'convOverlay'].map((id) => document.getElementById(id).hidden);";
  EXPECT_EQ(js(escape), Json({true, false}));
  EXPECT_EQ(js(escape), Json({true, true}));
  EXPECT_NE(card("done-kept"), nullptr);
  // "Delete file too" removes the card and the file.
  act("done-kept", "Remove");
  js("Array.from(document.querySelectorAll('#confirmFoot button')).find((b) => b.textContent === "
     "'Delete file too').click(); return null;");
  ASSERT_TRUE(eventually([&] { return card("done-kept").is_null(); }));
  EXPECT_FALSE(fs::exists(kept));

  // Filters: only their jobs, their title, and the empty text for none.
  js("document.querySelector('.nav-item[data-filter=\"done\"]').click(); return null;");
  EXPECT_EQ(list_ids(), Json({"done-gone"}));
  EXPECT_EQ(js("return document.getElementById('listTitle').textContent"), "Completed");
  js("document.querySelector('.nav-item[data-filter=\"audio\"]').click(); return null;");
  EXPECT_EQ(list_ids(), Json::array());
  EXPECT_EQ(js("const e = document.getElementById('empty');"
               "return [e.hidden, e.querySelector('h2').textContent]"),
            Json({false, "Nothing in this list"}));
  js("document.querySelector('.nav-item[data-filter=\"all\"]').click(); return null;");

  // Clear finished removes the done job and keeps the failed and paused ones.
  js("document.getElementById('btnClear').click(); return null;");
  ASSERT_TRUE(eventually([&] { return list_ids() == Json({"paused", "failed"}); }));
}

TEST_F(PageGui, RealDownloadRowRunsToCompletion) {
  // Debian's aria2c as the tools folder's transfer tool, and a slow loopback
  // file without ranges, so the one connection takes a few seconds.
  fs::create_directories(data_dir() / "bin");
  fs::create_symlink("/usr/bin/aria2c", data_dir() / "bin" / "aria2c");
  testsupport::FixtureServer server;
  testsupport::Route route;
  route.stream_size = 4 * 1024 * 1024;
  route.chunk_size = 64 * 1024;
  route.chunk_delay = 60ms;
  route.content_type = "application/zip";
  server.route("/pack.zip", route);
  start_program();

  // The page keeps a log of every state its card goes through.
  js(R"(
    window.__seen = [];
    new MutationObserver(() => {
      const c = document.querySelector('#list .card');
      if (!c) return;
      if (!window.__card) window.__card = c;
      window.__seen.push({
        same: c === window.__card,
        status: c.dataset.status,
        stat: Array.from(c.querySelectorAll('.card-stat > span'), (s) => s.textContent),
        bar: c.querySelector('.bar > i').style.transform,
      });
    }).observe(document.getElementById('list'), {subtree: true, childList: true,
                                                  characterData: true, attributes: true});
    return null;)");
  const fs::path target = box_.path("downloads");
  Json added = wd().execute_async(
      "const [items, done] = arguments;"
      "window.__KQZ__.invoke('add_downloads', {items}).then(v => done({ok: v}), e => done({err: "
      "e}));",
      Json::array({Json::array({Json{{"url", server.url("/pack.zip")},
                                     {"kind", "file"},
                                     {"quality", "best"},
                                     {"format", ""},
                                     {"dir", target.string()}}})}));
  ASSERT_TRUE(added.contains("ok")) << added;
  const std::string id = added["ok"][0];

  ASSERT_TRUE(testsupport::wait_for([&] { return card(id)["status"] == "done"; }, 60s)) << card(id);
  Json end = card(id);
  EXPECT_EQ(end["stat"][0], "Completed");
  EXPECT_EQ(end["stat"][1], "4.0 MB");
  EXPECT_EQ(end["barShown"], false);
  EXPECT_EQ(end["actions"], Json({"Open", "Show in folder", "Remove"}));
  EXPECT_EQ(counts(), Json({"1", "0", "1", "0"}));

  // While it ran, the one card showed its progress in place.
  Json seen = js("return window.__seen");
  bool running_with_percent = false;
  for (const auto& s : seen) {
    EXPECT_EQ(s["same"], true);
    if (s["status"] == "running" && s["stat"].size() >= 2 &&
        s["stat"][1].get<std::string>().find('%') != std::string::npos && s["bar"] != "scaleX(0)" &&
        s["bar"] != "scaleX(1)")
      running_with_percent = true;
  }
  EXPECT_TRUE(running_with_percent) << seen;
  const std::string file = js("return state.jobs.get(arguments[0]).file", Json::array({id}));
  ASSERT_EQ(file.rfind(target.string() + "/", 0), 0u) << file;
  EXPECT_EQ(fs::file_size(file), 4u * 1024 * 1024);
}

// A long list does work per changed job: counted card builds and refreshes
// per burst of events (never timed), with only the cards near the view in
// the document and the scroll height of the whole list.
TEST_F(PageGui, LongListWorksPerChangedJob) {
  Json jobs = Json::array();
  for (int i = 0; i < 400; ++i) {
    const char* status = i % 10 == 3 ? "error" : i % 25 == 1 ? "paused" : "done";
    jobs.push_back(Json{{"id", "s" + std::to_string(i)},
                        {"url", "https://example.com/v" + std::to_string(i)},
                        {"title", "Clip " + std::to_string(i)},
                        {"kind", "video"},
                        {"status", status},
                        {"created", 1'000'000 - i},
                        {"finished", i % 10 == 3 ? 0 : 1'000'100 - i}});
  }
  seed_jobs(jobs);
  start_program();

  // The drawn cards are the head of the whole sorted, filtered list.
  const std::string view = R"(
    const order = Array.from(state.jobs.values())
        .sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0))
        .filter((j) => inFilter(j, state.filter)).map((j) => j.id);
    const drawn = Array.from(document.querySelectorAll('#list .card'), (c) => c.dataset.id);
    const list = document.getElementById('list');
    return {drawn: drawn.length, head: JSON.stringify(order.slice(0, drawn.length)) ===
        JSON.stringify(drawn), total: order.length, scroll: list.scrollHeight,
        counts: ['c-all', 'c-active', 'c-done', 'c-failed'].map(
            (id) => document.getElementById(id).textContent),
        calls: window.__calls || null};)";
  // Fresh cards are measured in the frame after they are drawn, which may
  // bring one more card into reach: a few frames let that pass end.
  const auto frames = [&] {
    wd().execute_async(R"(
      const done = arguments[0];
      let n = 6;
      const next = () => (--n ? requestAnimationFrame(next) : done(null));
      requestAnimationFrame(next);)");
  };
  Json v = js(view);
  EXPECT_EQ(v["head"], true) << v;
  EXPECT_GT(v["drawn"].get<int>(), 3) << v;
  EXPECT_LT(v["drawn"].get<int>(), 60) << v;
  EXPECT_GT(v["scroll"].get<int>(), 400 * 90) << v;
  EXPECT_EQ(v["counts"], Json({"400", "0", "344", "56"}));

  const std::string count = R"(
    window.__calls = {build: 0, update: 0};
    if (!window.__wrapped) {
      window.__wrapped = true;
      const build = buildCard, update = updateCard;
      buildCard = function (j) { window.__calls.build++; return build(j); };
      updateCard = function (c, j) { window.__calls.update++; return update(c, j); };
    }
    return null;)";
  const auto settled = [&](const Json& want) {
    return eventually([&] { return js(view)["counts"] == want; }, 60s);
  };

  // 100 new jobs, one event each: each new card is drawn at most once (and a
  // few more cards as measured heights move the reach).
  frames();
  js(count);
  Json items = Json::array();
  for (int i = 0; i < 100; ++i)
    items.push_back(Json{{"url", "http://127.0.0.1:9/f" + std::to_string(i) + ".zip"},
                         {"kind", "file"},
                         {"quality", "best"},
                         {"format", ""},
                         {"startAt", now_ms() + 24LL * 3600 * 1000}});
  Json added = wd().execute_async(
      "const [items, done] = arguments;"
      "call('add_downloads', {items}).then((v) => done({ok: v}), (e) => done({err: e}));",
      Json::array({items}));
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_TRUE(settled(Json({"500", "100", "344", "56"})));
  v = js(view);
  EXPECT_EQ(v["head"], true) << v;
  EXPECT_LE(v["calls"]["update"].get<int>(), 110) << v;
  EXPECT_LE(v["calls"]["build"].get<int>(), 110) << v;

  // Events of jobs outside the filter that stay outside touch no card.
  js("document.querySelector('.nav-item[data-filter=\"done\"]').click(); return null;");
  frames();
  js(count);
  for (const auto& id : added["ok"])
    js("call('cancel', {id: arguments[0]}); return null;", Json::array({id}));
  ASSERT_TRUE(settled(Json({"500", "0", "344", "156"})));
  v = js(view);
  EXPECT_EQ(v["head"], true) << v;
  EXPECT_EQ(v["calls"], Json({{"build", 0}, {"update", 0}})) << v;

  // Clearing 444 finished jobs (done and canceled): only cards that come into
  // reach are drawn (a burst spread over a few frames may draw a card whose
  // job goes in the next one), never the whole list per event.
  js("document.querySelector('.nav-item[data-filter=\"all\"]').click(); return null;");
  frames();
  js(count);
  js("document.getElementById('btnClear').click(); return null;");
  ASSERT_TRUE(settled(Json({"56", "0", "0", "56"})));
  v = js(view);
  EXPECT_EQ(v["head"], true) << v;
  EXPECT_LE(v["calls"]["update"].get<int>(), 40) << v;
  EXPECT_LE(v["calls"]["build"].get<int>(), 40) << v;

  // Scrolled to the end, the oldest job's card is drawn.
  js(R"(const l = document.getElementById('list'); l.scrollTop = l.scrollHeight; return null;)");
  ASSERT_TRUE(eventually([&] {
    return js("const c = document.querySelectorAll('#list .card'); "
              "return c.length ? c[c.length - 1].dataset.id : null") == "s393";
  }));

  // (The first-run card, which holds the keyboard, is put away: no tools are
  // installed here.)
  js("state.ready = true; document.getElementById('setup').hidden = true; return null;");
  // Keyboard focus walks the list: focus on the first drawn card's button
  // scrolls it into view, the cards before it are drawn for Shift+Tab, and
  // the focused card stays in the document.
  const std::string first = js(R"(
    const c = document.querySelector('#list .card');
    c.querySelector('.card-actions button').focus();
    return c.dataset.id;)");
  ASSERT_TRUE(eventually([&] {
    return js(R"(
      const c = document.activeElement.closest('#list .card');
      const prev = c && c.previousElementSibling;
      return !!(prev && prev.classList.contains('card') && c.dataset.id === arguments[0]);)",
              Json::array({first})) == true;
  }));
}

// The page remembers removed jobs only to drop a late event of one: the
// latest removals are kept, not one entry per job ever removed.
TEST_F(PageGui, RemovedJobsAreRememberedUpToABound) {
  Json jobs = Json::array();
  for (int i = 0; i < 4200; ++i)
    jobs.push_back(Json{{"id", "r" + std::to_string(i)},
                        {"url", "https://example.com/v" + std::to_string(i)},
                        {"title", "Clip " + std::to_string(i)},
                        {"kind", "video"},
                        {"status", "done"},
                        {"created", 1'000'000 - i},
                        {"finished", 1'000'100 - i}});
  seed_jobs(jobs);
  start_program();
  ASSERT_TRUE(eventually([&] { return js("return state.jobs.size") == 4200; }, 60s));
  js("document.getElementById('btnClear').click(); return null;");
  ASSERT_TRUE(eventually([&] { return js("return state.jobs.size") == 0; }, 60s));
  EXPECT_EQ(js("return [state.removedJobs.size, REMOVED_KEPT, state.removedJobs.has('r4199'),"
               " state.removedJobs.has('r0')]"),
            Json({4096, 4096, true, false}));
}

TEST_F(PageGui, HelpersAndNoticesFollowTheirRules) {
  start_program();
  // No jobs at all: the empty state says so.
  EXPECT_EQ(js("const e = document.getElementById('empty');"
               "return [e.hidden, e.querySelector('h2').textContent]"),
            Json({false, "Nothing here yet"}));
  Json got = js(R"(
    return [
      fmtBytes(0), fmtBytes(-5), fmtBytes(1023), fmtBytes(1024), fmtBytes(102400),
      fmtBytes(157286400), fmtTime(59.6), fmtTime(3600), fmtTime(-1), fmtTime(Infinity),
      String(parseClock('')), String(parseClock('1:')), String(parseClock('a:10')),
      parseClock('2 : 05'), parseClock('1:30.5'),
      isUrl('ftp://x.com/a'), isUrl('https://'), isUrl('  MAGNET:?xt=urn:btih:1 '),
      isTorrent('https://x.com/a.torrent?x=1'), isTorrent('https://x.com/a.torrent/b'),
      allUrls('see https://x.com/v and https://x.com/v'),
      siteLabel('Generic', 'https://www.example.org/x'), siteLabel('', ''), siteLabel('Foo', ''),
      siteLabel('Torrent', 'magnet:?xt=urn:btih:1'),
      friendlyError('HTTP Error 403: Forbidden').title,
      friendlyError('Private video. HTTP Error 404').title,
      friendlyError('Unable to download webpage and generate a page').title,
      friendlyError(undefined),
      extOf('a.tar.gz'), extOf('noext'), fmtWhen(0),
    ];)");
  EXPECT_EQ(got, Json::parse(R"([
      "", "", "1023 B", "1.0 KB", "100 KB", "150 MB", "1:00", "1:00:00", "", "",
      "NaN", "NaN", "NaN", 125, 90.5,
      false, false, true, true, false,
      ["https://x.com/v"],
      "example.org", "Web", "Foo", "BitTorrent",
      "The site refused the download",
      "This video needs you to be logged in",
      "Download failed",
      {"title": "Download failed", "hint": "", "raw": ""},
      "GZ", "FILE", "later"
    ])"));

  // Figures without a value are left out, and one of a thing is singular.
  EXPECT_EQ(js(R"(
    return [
      statusParts({status: 'running', downloaded: 0, total: 209715200}),
      statusParts({status: 'running', progress: 12, downloaded: 0, total: 0}),
      statusParts({status: 'paused', progress: 50, downloaded: 1048576, total: 2097152}),
      countText(1), countText(2), addedText(1), addedText(3),
      (onToolProgress({id: 'z', name: 'Z', version: '1', phase: 'download', received: 0,
                       total: 3145728}), setupRows.get('z').stateText.textContent),
    ];)"),
            Json::parse(R"([["Downloading"], ["Downloading", "12%"],
                            ["Paused", "50%", "1.0 MB of 2.0 MB"],
                            "1 item", "2 items", "1 download added", "3 downloads added",
                            "3.0 MB"])"));

  // Headlines of the texts yt-dlp really prints: its "webpage" and "API
  // page" say nothing of a login or an age.
  const std::pair<std::string, std::string> errors[] = {
      {"[generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by "
       "<HTTPError 404: 'File not found'>); please report this issue on  "
       "https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue template. "
       "Confirm you are on the latest version using  yt-dlp -U",
       "This video is no longer available"},
      {"[generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection "
       "refused> (caused by URLError(ConnectionRefusedError(111, 'Connection refused')))",
       "Network problem"},
      {"Unable to download API page: <urlopen error [Errno -3] Temporary failure in name "
       "resolution> (caused by URLError(gaierror(-3, 'Temporary failure in name resolution')))",
       "Network problem"},
      {"Could not reach Dailymotion: Could not resolve host: api.dailymotion.com",
       "Network problem"},
      {"[youtube] dQw4w9WgXcQ: Sign in to confirm your age. This video may be inappropriate for "
       "some users. Use --cookies-from-browser or --cookies for the authentication.",
       "This video needs you to be logged in"},
      {"[youtube] dQw4w9WgXcQ: Sign in to confirm you’re not a bot. Use "
       "--cookies-from-browser or --cookies for the authentication.",
       "This video needs you to be logged in"},
      {"[vimeo] 76979871: This video is only available for registered users. Use --cookies, "
       "--cookies-from-browser, --username and --password, or --netrc (vimeo) to provide "
       "account credentials",
       "This video needs you to be logged in"},
      {"[youtube] abc: This video is age-restricted", "This video needs you to be logged in"},
      {"ERROR: unable to download video data: HTTP Error 429: Too Many Requests",
       "The site is limiting downloads"},
      {"Postprocessing: could not generate the thumbnail", "Download failed"},
  };
  for (const auto& [text, title] : errors)
    EXPECT_EQ(js("return friendlyError(arguments[0]).title", Json::array({text})), title) << text;

  // At most four notices: a fifth pushes the oldest out at once.
  Json texts = js(R"(
    for (let i = 1; i <= 5; i++) toast('notice ' + i, {timeout: 30000});
    return Array.from(document.querySelectorAll('#toasts .toast span'), (s) => s.textContent);)");
  EXPECT_EQ(texts, Json({"notice 2", "notice 3", "notice 4", "notice 5"}));

  // call() turns an unknown command into its plain text.
  Json unknown = wd().execute_async(
      "const done = arguments[0]; call('no_such_command').then(() => done('resolved'), done);");
  EXPECT_EQ(unknown, "Unknown command: no_such_command");
}

// The page's side of the update, following and extension events: what each
// payload shows.
TEST_F(PageGui, UpdateFollowAndExtensionEventsShowWhatTheySay) {
  start_program();
  const std::string banner = R"(
    const now = document.getElementById('btnUpdateNow');
    return [document.getElementById('updateBanner').hidden,
            document.getElementById('updateText').textContent, now.hidden, now.textContent.trim(),
            document.getElementById('sideVerState').textContent];)";
  js("onAutoUpdate({phase: 'error', version: '2.0.0'}); return null;");
  EXPECT_EQ(js(banner)[0], true) << "an error shows no banner";
  struct Step {
    const char* event;
    const char* payload;
    Json shown;
  };
  const Step steps[] = {
      {"onAutoUpdate", "{phase: 'download', version: '2.0.0'}",
       Json({false, "Downloading ZORV 2.0.0…", true, "Update now", "Downloading v2.0.0"})},
      {"onUpdateProgress", "{received: 50, total: 200}",
       Json({false, "Downloading update… 25%", true, "Update now", "Downloading v2.0.0"})},
      {"onUpdateProgress", "{received: 1048576, total: 0}",
       Json({false, "Downloading update… 1.0 MB", true, "Update now", "Downloading v2.0.0"})},
      {"onAutoUpdate", "{phase: 'waiting', version: '2.0.0'}",
       Json({false,
             "ZORV 2.0.0 is ready. It installs by itself when your downloads finish (they "
             "continue afterwards).",
             false, "Install now", "v2.0.0 ready"})},
      {"onAutoUpdate", "{phase: 'install', version: '2.0.0'}",
       Json({false,
             "Installing ZORV 2.0.0… the app restarts in a moment and your downloads "
             "continue.",
             true, "Install now", "Installing…"})},
  };
  // (The hidden button keeps its text until a phase names it.)
  for (const auto& s : steps) {
    js(std::string(s.event) + "(" + s.payload + "); return null;");
    EXPECT_EQ(js(banner), s.shown) << s.event << " " << s.payload;
  }
  // A refused automatic update ends what the banner showed: it says why and
  // offers to try again, and the sidebar no longer claims a download.
  js("onAutoUpdate({phase: 'download', version: '2.0.0'});"
     "onAutoUpdate({phase: 'error', error: 'The update was refused.'}); return null;");
  Json failed = js(banner);
  EXPECT_EQ(Json({failed[0], failed[1], failed[2], failed[3]}),
            Json({false, "Update failed: The update was refused.", false, "Try again"}));
  EXPECT_NE(failed[4], "Downloading v2.0.0");

  const std::string last_toast =
      "const t = Array.from(document.querySelectorAll('#toasts .toast > span')).pop();"
      "return t ? t.firstChild.textContent : null;";
  js("onFollowsChanged(1); return null;");
  EXPECT_EQ(js(last_toast), "1 new video from channels you follow");
  js("onFollowsChanged(2); return null;");
  EXPECT_EQ(js(last_toast), "2 new videos from channels you follow");
  // A browser's check-in while the extension dialog is open marks it there.
  js("openExt(null); onExtensionSeen({id: 'brave', name: 'Brave'}); return null;");
  EXPECT_EQ(js(last_toast), "ZORV button added to Brave");
  EXPECT_EQ(js("return ext.added"), "brave");
}

TEST_F(PageGui, TextsFitTheWindowAndAStartFailureIsSeen) {
  start_program();
  // With this machine's fonts, at the default size and at 900 px: the
  // toolbar is one row, the chosen after-done action is not cut, and the
  // sidebar's labels (shown at the default size) are whole.
  js("const s = document.getElementById('afterDone'); s.value = 'close'; return null;");
  const std::string fit = R"(
    const bar = document.querySelector('.toolbar-actions');
    const rows = new Set(Array.from(bar.children, (c) => Math.round(c.getBoundingClientRect().top)));
    const s = document.getElementById('afterDone');
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = getComputedStyle(s).font;
    const text = ctx.measureText(s.options[s.selectedIndex].text).width;
    const cut = Array.from(document.querySelectorAll('.side-link span, .nav-item span'))
                    .filter((n) => n.clientWidth > 0 && n.scrollWidth > n.clientWidth)
                    .map((n) => n.textContent);
    return [innerWidth, rows.size, text + 16 <= s.clientWidth, cut];)";
  for (const int width : {1140, 900}) {
    wd().set_window_rect(width, 760);
    ASSERT_TRUE(eventually([&] { return js("return innerWidth") == width; }));
    EXPECT_EQ(js(fit), Json({width, 1, true, Json::array()}));
  }

  // A start-up that fails shows its text inside the window, over the page.
  js("window.call = () => Promise.reject('The engine did not answer.'); init(); return null;");
  ASSERT_TRUE(eventually([&] { return js("return !!document.querySelector('pre')"); }));
  EXPECT_EQ(js(R"(
    const pre = document.querySelector('pre');
    const r = pre.getBoundingClientRect();
    return [pre.textContent, r.top >= 0 && r.bottom <= innerHeight,
            document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === pre];)"),
            Json({"The engine did not answer.", true, true}));
}

}  // namespace

// The search view, its suggestion box and voice panel, and the Following
// view of the real program's page, driven through WebKitWebDriver. SoundCloud
// searches and channel listings go through a scripted yt-dlp in the tools
// folder; the remote suggestions (which the program always asks of the video
// site) are answered inside the page, so nothing reaches the internet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "page_test.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace {

namespace fs = std::filesystem;
using guitest::Json;
using namespace std::chrono_literals;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Script lines that print `doc` when yt-dlp's last argument is `target`.
std::string answer(const std::string& target, const Json& doc) {
  return "when " + target + "\nout " + testsupport::script_escape(doc.dump(), false) + "\nend\n";
}

std::string failure(const std::string& target, const std::string& line) {
  return "when " + target + "\nerr " + line + "\nexit 1\nend\n";
}

const char* const kMarkup = "<img src=x onerror=\"window.__pwned=1\">";

Json cats_listing() {
  return Json{{"entries", Json::array({
                              Json{{"id", "a1"},
                                   {"webpage_url", "https://soundcloud.example/a1"},
                                   {"title", kMarkup},
                                   {"duration", 125},
                                   {"uploader", "Uploader"},
                                   {"view_count", 1234},
                                   {"timestamp", now_s() - 15 * 86400}},
                              // Shown already for this query, and one without a link.
                              Json{{"id", "a1"},
                                   {"webpage_url", "https://soundcloud.example/again"},
                                   {"title", "Again"}},
                              Json{{"id", "a2"}, {"title", "No link"}},
                              Json{{"id", "a3"},
                                   {"webpage_url", "https://soundcloud.example/a3"},
                                   {"title", "Second"},
                                   {"view_count", 0}},
                          })}};
}

Json many_listing() {
  Json entries = Json::array();
  for (int i = 1; i <= 20; ++i) {
    entries.push_back(Json{{"id", "m" + std::to_string(i)},
                           {"webpage_url", "https://soundcloud.example/m" + std::to_string(i)},
                           {"title", "Track " + std::to_string(i)}});
  }
  return Json{{"entries", entries}};
}

Json channel(const std::string& name, const std::string& id) {
  return Json{{"channel", name},
              {"entries", Json::array({Json{{"id", id},
                                            {"url", "https://videos.example.com/" + id},
                                            {"title", "Video " + id}}})}};
}

class SearchGui : public guitest::PageTest {
 protected:
  fs::path bin() const { return data_dir() / "bin"; }

  // Ready tools: the scripted yt-dlp and stand-ins for the others.
  void install_tools(const std::string& ytdlp_script) {
    fs::create_directories(bin());
    testsupport::install_fake_ytdlp(bin(), ytdlp_script);
    testsupport::install_fake_ffmpeg(bin());
    testsupport::install_fake_tool(bin(), "ffprobe", "");
    testsupport::install_fake_tool(bin(), "deno", "");
  }

  // Starts the program, waits for the page's start-up, and puts a recorder
  // in front of the page's command helper that answers the remote
  // suggestions from window.__suggest and refuses everything that would
  // leave the machine (the video site's searches and related lists).
  void start() {
    start_program();
    js(R"(
      window.__calls = [];
      window.__suggest = {};
      window.__youtube = {};
      window.__related = {};
      const real = call;
      const answer = (table, key) =>
          table[key] ? Promise.resolve(table[key]) : Promise.reject('offline in this test');
      window.call = (cmd, args) => {
        window.__calls.push([cmd, args === undefined ? null : args]);
        if (cmd === 'search_suggest')
          return Promise.resolve(window.__suggest[args.query] || []);
        if (cmd === 'search_related') return answer(window.__related, args.id);
        if (cmd === 'search_videos' && args.site !== 'soundcloud')
          return answer(window.__youtube, args.query);
        return real(cmd, args);
      };
      return null;)");
  }

  Json calls(const std::string& cmd) {
    return js("return window.__calls.filter((c) => c[0] === arguments[0]).map((c) => c[1])",
              Json::array({cmd}));
  }

  void search_for(const std::string& text) {
    js("const input = document.getElementById('searchInput'); input.value = arguments[0];"
       "document.getElementById('searchForm').dispatchEvent(new Event('submit', {cancelable: "
       "true})); return null;",
       Json::array({text}));
  }

  // What the search area shows once no page is loading.
  Json results() {
    EXPECT_TRUE(eventually([&] { return js("return searchState.loading") == false; }));
    return js(R"(
      const grid = document.getElementById('searchGrid');
      const empty = grid.querySelector('.search-empty');
      const texts = (root, sel) => Array.from(root.querySelectorAll(sel), (n) => n.textContent);
      return {
        titles: texts(grid, '.scard .sinfo b'),
        meta: Array.from(grid.querySelectorAll('.scard .sinfo'),
                         (i) => i.querySelector('small') ? i.querySelector('small').textContent : null),
        empty: empty ? texts(empty, 'h3, p') : null,
        more: document.getElementById('searchMore').textContent,
        home: !document.getElementById('searchHome').hidden,
      };)");
  }

  Json history() {
    return js(
        "return JSON.parse(localStorage.getItem('kqz.searchHistory') || '[]').map((e) => [e.q, "
        "e.site])");
  }

  Json toasts() {
    return js(
        "return Array.from(document.querySelectorAll('#toasts .toast'), (t) => "
        "[t.classList.contains('err'), t.querySelector('span').firstChild.textContent])");
  }

  Json last_toast() {
    Json all = toasts();
    return all.empty() ? Json() : all.back();
  }
};

TEST_F(SearchGui, SearchesResultsHistorySuggestionsAndVoice) {
  install_tools(
      answer("scsearch20:cats", cats_listing()) + answer("scsearch20:Cats", cats_listing()) +
      answer("scsearch20:nothing", Json{{"entries", Json::array()}}) +
      answer("scsearch20:many", many_listing()) +
      failure("scsearch40:many", "ERROR: [soundcloud] page two failed") +
      failure("scsearch20:broken", "ERROR: [soundcloud] weird failure") +
      "when scsearch20:slow\nsleep 1500\nend\n" + answer("scsearch20:slow", cats_listing()));
  start();

  // Opened from the sidebar with nothing stored: the empty state of the site.
  js("document.querySelector('.nav-item[data-filter=\"search\"]').click(); return null;");
  EXPECT_EQ(
      js("const m = document.querySelector('.main'); return [m.classList.contains('searching'), "
         "state.view, document.querySelector('.nav-item.active').dataset.filter]"),
      Json({true, "search", "search"}));
  EXPECT_EQ(results()["empty"],
            Json({"Search YouTube",
                  "Type a song, a video or a channel. Then press Download — or MP3 for just the "
                  "sound."}));
  // Another site with an empty box shows its home and is remembered.
  js("document.querySelector('#searchSites [data-site=\"soundcloud\"]').click(); return null;");
  EXPECT_EQ(results()["empty"][0], "Search SoundCloud");
  EXPECT_EQ(js("return [localStorage.getItem('kqz.searchSite'), "
               "document.querySelector('#searchSites .on').dataset.site]"),
            Json({"soundcloud", "soundcloud"}));

  // Results: a repeated id and an item without a link get no card; a title
  // holding markup stays text.
  search_for("  cats ");
  Json got = results();
  EXPECT_EQ(got["titles"], Json({kMarkup, "Second"}));
  EXPECT_EQ(got["meta"], Json({"Uploader · 1.2K views · 2 weeks ago", nullptr}));
  EXPECT_EQ(got["more"], "");
  EXPECT_EQ(js("return typeof window.__pwned"), "undefined");
  EXPECT_EQ(js(R"(
      const c = document.querySelector('#searchGrid .scard');
      return [c.querySelector('.sthumb').classList.contains('square'),
              c.querySelector('.sthumb .dur').textContent,
              Array.from(c.querySelectorAll('.sact button'), (b) => b.title || b.textContent)];)"),
            Json::parse(R"J([true, "2:05",
                ["Download", "Download just the sound (MP3)", "Watch on SoundCloud"]])J"));
  EXPECT_EQ(calls("search_videos")[0],
            Json({{"site", "soundcloud"}, {"query", "cats"}, {"next", nullptr}}));

  // The same query in another case leaves one history entry, the later form.
  search_for("Cats");
  results();
  EXPECT_EQ(history(), Json::parse(R"([["Cats", "soundcloud"]])"));

  // Errors: the first page's error state, and "No results".
  search_for("broken");
  got = results();
  EXPECT_EQ(got["empty"], Json({"Search didn't work", "Download failed"}));
  EXPECT_EQ(js("return document.querySelector('#searchGrid .search-empty button').textContent"),
            "Try again");
  search_for("nothing");
  EXPECT_EQ(results()["empty"], Json({"No results", "Try other words, or another site above."}));

  // A full page offers more; a failing later page keeps the cards and
  // offers to try again.
  search_for("many");
  got = results();
  EXPECT_EQ(got["titles"].size(), 20u);
  EXPECT_EQ(got["more"], "Show more");
  js("document.querySelector('#searchMore button').click(); return null;");
  ASSERT_TRUE(eventually([&] { return results()["more"] == "Try again"; }));
  EXPECT_EQ(results()["titles"].size(), 20u);
  EXPECT_EQ(calls("search_videos").back(),
            Json({{"site", "soundcloud"}, {"query", "many"}, {"next", "2"}}));
  // Scrolling to the end asks for that page again.
  const std::size_t asked = calls("search_videos").size();
  js("const s = document.getElementById('searchScroll'); s.scrollTop = s.scrollHeight;"
     "s.dispatchEvent(new Event('scroll')); return null;");
  ASSERT_TRUE(eventually([&] { return calls("search_videos").size() == asked + 1; }));
  // The call is recorded before its failure reaches the page.
  EXPECT_TRUE(eventually([&] { return results()["more"] == "Try again"; }));

  // A link is not searched and not remembered: it goes to the add flow.
  search_for("https://example.com/clip");
  EXPECT_EQ(js("return document.getElementById('searchInput').value"), "");
  EXPECT_EQ(history()[0][0], "many");
  // (The add dialog it opened holds the keyboard until it is closed.)
  ASSERT_TRUE(eventually([&] { return js("return state.addOpen") == true; }));
  js("closeAdd(); return null;");

  // An answer that arrives after the user went back home changes nothing.
  search_for("slow");
  js("document.getElementById('searchClear').click(); return null;");
  std::this_thread::sleep_for(2500ms);
  got = results();
  EXPECT_EQ(got["titles"], Json::array());
  EXPECT_TRUE(got["home"]);
  // The home: recent searches as chips (SoundCloud named), and no
  // recommendations, since only YouTube entries feed them.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#searchHome .hchip'), (c) => "
               "c.textContent)"),
            Json({"slowSoundCloud", "manySoundCloud", "nothingSoundCloud", "brokenSoundCloud",
                  "CatsSoundCloud"}));
  ASSERT_TRUE(eventually([&] {
    return js("const n = document.querySelector('#searchHome .shome-note');"
              "return n ? n.textContent : null") ==
           "Nothing to recommend right now — try Refresh in a moment.";
  }));
  EXPECT_EQ(calls("search_related"), Json::array());
  // Removing a chip's query keeps the others.
  js("document.querySelector('#searchHome .hchip .x').click(); return null;");
  EXPECT_EQ(history()[0][0], "many");

  // Quick audio adds one audio job and marks the button.
  search_for("cats");
  results();
  js("document.querySelectorAll('#searchGrid .sact button')[1].click(); return null;");
  ASSERT_TRUE(eventually([&] {
    return js("const b = document.querySelectorAll('#searchGrid .sact button')[1];"
              "return [b.textContent, b.disabled, b.classList.contains('added')]") ==
           Json({"Added", true, true});
  }));
  Json job =
      js("const j = Array.from(state.jobs.values())[0];"
         "return j ? [j.url, j.kind, j.format, j.title] : null");
  EXPECT_EQ(job, Json({"https://soundcloud.example/a1", "audio", "mp3", kMarkup}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : toasts())
      if (t[1] == "Downloading MP3") return true;
    return false;
  }));
  // Seen entries are stored without the age stamp.
  EXPECT_EQ(js("const s = JSON.parse(localStorage.getItem('kqz.searchSeen'));"
               "return [s.length, s[0].url, s[0].site, 'timestamp' in s[0]]"),
            Json({1, "https://soundcloud.example/a1", "soundcloud", false}));

  // Suggestions: matching recent searches first (a prefix before a word
  // match), then the site's suggestions without repeats; arrows wrap.
  js("localStorage.setItem('kqz.searchHistory', JSON.stringify(["
     "{q: 'music mix', site: 'youtube', t: 2}, {q: 'drum', site: 'youtube', t: 1},"
     "{q: 'lofi music', site: 'youtube', t: 0}]));"
     "window.__suggest['mu'] = ['Music Mix', 'music video', '<b>mu</b>'];"
     "const input = document.getElementById('searchInput'); input.focus(); input.value = 'mu';"
     "input.dispatchEvent(new Event('input')); return null;");
  const std::string rows =
      "return Array.from(document.querySelectorAll('#searchSugg .sugg-row'), (r) => "
      "[r.classList.contains('recent'), r.textContent, r.querySelector('b') ? "
      "r.querySelector('b').textContent : null, r.classList.contains('sel')])";
  ASSERT_TRUE(eventually([&] { return js(rows).size() == 4; })) << js(rows);
  EXPECT_EQ(js(rows), Json::parse(R"([
      [true, "music mix", "sic mix", false], [true, "lofi music", null, false],
      [false, "music video", "sic video", false], [false, "<b>mu</b>", null, false]])"));
  EXPECT_EQ(js("return document.getElementById('searchInput').getAttribute('aria-expanded')"),
            "true");
  const std::string key =
      "document.getElementById('searchInput').dispatchEvent(new KeyboardEvent('keydown', "
      "{key: arguments[0], bubbles: true, cancelable: true}));"
      "return document.getElementById('searchInput').value;";
  EXPECT_EQ(js(key, Json({"ArrowUp"})), "<b>mu</b>");
  EXPECT_EQ(js(key, Json({"ArrowDown"})), "music mix");
  EXPECT_EQ(js(rows)[0][3], true);
  // Delete on a highlighted recent row drops it from the history.
  js(key, Json({"Delete"}));
  EXPECT_EQ(js("return JSON.parse(localStorage.getItem('kqz.searchHistory')).map((e) => e.q)"),
            Json({"drum", "lofi music"}));
  js(key, Json({"Escape"}));
  EXPECT_EQ(js("return document.getElementById('searchSugg').hidden"), true);
  // A link fetches no suggestions.
  js("const input = document.getElementById('searchInput'); input.value = 'https://x.example/';"
     "input.dispatchEvent(new Event('input')); return null;");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls("search_suggest"), Json::parse(R"([{"query": "mu"}])"));

  // A search shuts the box: neither the answer to the last keystroke's fetch
  // nor the focus that a search from the link field gives opens it again
  // over the results.
  const std::string sugg_shown = "return !document.getElementById('searchSugg').hidden";
  js("window.__suggest['cats'] = ['cats purring'];"
     "const input = document.getElementById('searchInput'); input.focus(); input.value = 'cats';"
     "input.dispatchEvent(new Event('input'));"
     "document.getElementById('searchForm').dispatchEvent(new Event('submit', {cancelable: "
     "true})); return null;");
  results();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js(sugg_shown), false);
  // (The box's own blur hides it 120 ms later; let that pass first.)
  js("document.activeElement.blur(); return null;");
  std::this_thread::sleep_for(300ms);
  js("openSearch('cats'); return null;");
  results();
  ASSERT_TRUE(eventually([&] { return js("return document.activeElement.id") == "searchInput"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(js(sugg_shown), false);
  // Typing there opens it again.
  js("const input = document.getElementById('searchInput'); input.value = 'cat';"
     "input.dispatchEvent(new Event('input')); return null;");
  EXPECT_TRUE(eventually([&] { return js(sugg_shown) == true; }));

  // Voice: this build hides the microphone; its panel still works when
  // reached: the native side refuses, the panel says so and the box gets its
  // text back; Escape closes the panel.
  EXPECT_EQ(js("return document.getElementById('searchMic').hidden"), true);
  js("document.getElementById('searchInput').value = 'before'; "
     "document.getElementById('searchMic').click(); return null;");
  const std::string panel =
      "const p = document.getElementById('voicePanel'); return [p.hidden, "
      "p.classList.contains('err'), document.getElementById('voiceSay').textContent, "
      "document.getElementById('voiceHeard').textContent, "
      "document.getElementById('searchInput').value, "
      "document.getElementById('searchMic').title]";
  ASSERT_TRUE(eventually([&] { return js(panel)[1] == true; })) << js(panel);
  EXPECT_EQ(js(panel), Json({false, true, "Voice search didn't work",
                             "Voice search works on Windows only.", "before", "Search by voice"}));
  EXPECT_EQ(calls("voice_listen"), Json::parse(R"([{"lang": null}])"));
  js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
     "return null;");
  EXPECT_EQ(js(panel)[0], true);

  // Recommendations: YouTube entries only, shorts dropped, a related list's
  // later items only when they share an interest word, nothing the user
  // already has, and the lists interleaved.
  const std::string yt = "https://www.youtube.com/watch?v=";
  Json reco = wd().execute_async(R"(
      const done = arguments[arguments.length - 1];
      const yt = arguments[0];
      const item = (id, title, kind) => ({id, url: yt + id, title, kind: kind || 'video'});
      localStorage.setItem('kqz.searchHistory', JSON.stringify([
          {q: 'lofi beats', site: 'youtube', t: 3}, {q: 'sc only', site: 'soundcloud', t: 2}]));
      localStorage.setItem('kqz.searchSeen', JSON.stringify([
          {id: 'Seen0000000', url: yt + 'Seen0000000', title: 'Rain sounds', site: 'youtube'},
          {id: 'bad id!', url: 'https://x.example/bad', title: 'Bad', site: 'youtube'}]));
      window.__youtube['lofi beats'] = {items: [
          item('Short000000', 'A short', 'short'), item('Bbbbbbbbbbb', 'B'),
          item('Ccccccccccc', 'C'), item('Seen0000000', 'Seen again')]};
      window.__related['Seen0000000'] = {items: [
          item('R0000000000', 'R0'), item('Bbbbbbbbbbb', 'B again'), item('R2000000000', 'R2'),
          item('R3000000000', 'R3'), item('R4000000000', 'More rain'),
          item('R5000000000', 'Unrelated')]};
      state.jobs.set('have-c', {id: 'have-c', url: 'https://www.youtube.com/watch?x=1&v=Ccccccccccc'});
      buildReco().then((items) => {
        state.jobs.delete('have-c');
        done([items.map((i) => i.id), items.every((i) => i.site === 'youtube')]);
      });)",
                                 Json::array({yt}));
  EXPECT_EQ(reco, Json::parse(R"([["Bbbbbbbbbbb", "R0000000000", "R2000000000", "R3000000000",
                                    "R4000000000"], true])"));
  EXPECT_EQ(calls("search_related"), Json::parse(R"([{"id": "Seen0000000"}])"));

  // Helpers: compact numbers, ages, the history cap and the prefetch limiter.
  Json helpers = js(R"(
      const now = Date.now() / 1000;
      localStorage.removeItem('kqz.searchHistory');
      for (let i = 1; i <= 41; i++) addHistory('q' + i, 'youtube');
      const h = historyList();
      for (const n of [1, 2, 3, 4, 5, 2]) prefetchResult('https://soundcloud.example/p' + n);
      return [compact(1234567), compact(15300), ago(now - 30), ago(now - 3600),
              ago(now - 14 * 86400), ago(now + 100), ago(0),
              h.length, h[0].q, h[39].q,
              window.__calls.filter((c) => c[0] === 'prefetch').map((c) => c[1].url)];)");
  EXPECT_EQ(helpers, Json::parse(R"(["1.2M", "15.3K", "just now", "1 hour ago", "2 weeks ago",
      "", "", 40, "q41", "q2", ["https://soundcloud.example/p1", "https://soundcloud.example/p2",
      "https://soundcloud.example/p3"]])"));
}

TEST_F(SearchGui, FollowingViewFollowsListsChecksAndStops) {
  install_tools(answer("https://videos.example.com/zeta", channel("Zeta", "z1")) +
                answer("https://videos.example.com/eclair", channel("Éclair", "e1")) +
                answer("https://videos.example.com/newbie", channel("Newbie", "n1")) +
                failure("https://videos.example.com/gone", "ERROR: [generic] channel gone"));
  start();

  js("document.querySelector('.nav-item[data-filter=\"follow\"]').click(); return null;");
  const std::string list =
      "return Array.from(document.querySelectorAll('#followList > *'), (r) => r.classList.contains("
      "'frow') ? [r.querySelector('.fav').textContent, r.querySelector('b').textContent, "
      "r.querySelector('.fstat').textContent] : r.textContent)";
  ASSERT_TRUE(eventually([&] { return js(list).size() == 1; }));
  EXPECT_EQ(js(list), Json({"Not following anyone yet"
                            "Paste a YouTube channel link above — or press the bell on a search "
                            "result."}));
  EXPECT_EQ(js("return [document.querySelector('.main').classList.contains('following'), "
               "document.getElementById('c-follow').textContent]"),
            Json({true, ""}));

  const std::string submit =
      "document.getElementById('followInput').value = arguments[0];"
      "document.getElementById('followForm').dispatchEvent(new Event('submit', {cancelable: "
      "true})); return null;";
  // Not a link: refused by the page at once.
  js(submit, Json({"zeta"}));
  EXPECT_EQ(last_toast(),
            Json({true, "Paste the link of a channel, e.g. https://www.youtube.com/@name"}));

  js(submit, Json({"https://videos.example.com/zeta"}));
  ASSERT_TRUE(eventually([&] { return js(list).size() == 1 && js(list)[0].is_array(); }));
  js(submit, Json({"https://videos.example.com/eclair"}));
  ASSERT_TRUE(eventually([&] { return js(list).size() == 2; })) << js(list);
  // Sorted by name in the locale's order, not the stored one.
  EXPECT_EQ(js(list), Json::parse(R"([
      ["É", "Éclair", "Videos · checked just now · nothing new yet"],
      ["Z", "Zeta", "Videos · checked just now · nothing new yet"]])"));
  EXPECT_EQ(js("return [document.getElementById('c-follow').textContent, "
               "document.getElementById('followInput').value, "
               "document.getElementById('btnFollow').disabled]"),
            Json({"2", "", false}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : toasts())
      if (t[1] == "Following Éclair") return true;
    return false;
  }));
  // The "Reading the channel…" notice is gone once the answer came.
  for (const auto& t : toasts())
    EXPECT_NE(t[1], "Reading the channel…");

  // A failing follow shows the native text; the box is emptied all the same.
  js(submit, Json({"https://videos.example.com/gone"}));
  ASSERT_TRUE(eventually([&] { return last_toast()[0] == true; })) << toasts();
  EXPECT_EQ(js("return document.getElementById('followInput').value"), "");

  // The bell of a search result: disabled while it runs, enabled again after
  // a failure, left disabled after a success.
  Json bells = wd().execute_async(R"(
      const done = arguments[0];
      const bad = document.createElement('button');
      const good = document.createElement('button');
      followChannel('https://videos.example.com/gone', 'video', bad)
          .then(() => followChannel('https://videos.example.com/newbie', 'video', good))
          .then(() => done([bad.disabled, good.disabled]));)");
  EXPECT_EQ(bells, Json({false, true}));
  ASSERT_TRUE(eventually([&] { return js(list).size() == 3; })) << js(list);

  // Check now: the listings hold nothing new.
  js("document.getElementById('btnFollowCheck').click(); return null;");
  ASSERT_TRUE(eventually([&] { return last_toast()[1] == "Nothing new"; })) << toasts();
  EXPECT_EQ(js("return document.getElementById('btnFollowCheck').disabled"), false);

  // Stop following: no question, the row goes and the count follows.
  js("document.querySelector('#followList .frow .card-actions .danger').click(); return null;");
  ASSERT_TRUE(eventually([&] { return js(list).size() == 2; }));
  EXPECT_EQ(js(list)[0][1], "Newbie");
  EXPECT_EQ(js("return document.getElementById('c-follow').textContent"), "2");
}

}  // namespace

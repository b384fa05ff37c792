// The add dialog and the ways links reach it, in the real program's window:
// the forms build their jobs through the real engine, the readings through
// the real analysis command (no tools installed, so a reading fails).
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

class AddGui : public guitest::PageTest {
 protected:
  void start(const Json& settings) {
    write_data("settings.json", settings.dump());
    start_program();
    // No tools are installed; the page still takes hand-overs as if they
    // were, and the first-run card (which holds the keyboard) is put away.
    js("state.ready = true; document.getElementById('setup').hidden = true; return null;");
  }

  // Clicks the button (in the add dialog unless `root` says otherwise) whose
  // text is `text`.
  void click(const std::string& text, const std::string& root = "#addOverlay") {
    Json done = js(R"(
      const b = Array.from(document.querySelectorAll(arguments[1] + ' button'))
                    .find((x) => x.textContent.trim() === arguments[0]);
      if (!b) return false;
      b.click();
      return true;)",
                   Json::array({text, root}));
    ASSERT_EQ(done, true) << "no button " << text;
  }

  Json dialog() {
    return js(R"(
      const o = document.getElementById('addOverlay');
      return {open: !o.hidden, title: document.getElementById('addTitle').textContent,
              body: document.getElementById('addBody').textContent,
              foot: Array.from(document.querySelectorAll('#addFoot button'), (b) => b.textContent.trim())};)");
  }

  Json toasts() {
    return js(
        "return Array.from(document.querySelectorAll('#toasts .toast > span'), "
        "(s) => s.firstChild ? s.firstChild.textContent : '')");
  }

  bool toast_shown(const std::string& text) {
    return eventually([&] {
      for (const auto& t : toasts())
        if (t == text) return true;
      return false;
    });
  }

  // The jobs whose link holds `marker`, as the page's list knows them.
  Json jobs(const std::string& marker) {
    return js(R"(
      return Array.from(state.jobs.values()).filter((j) => String(j.url).includes(arguments[0]))
          .sort((a, b) => String(a.url) < String(b.url) ? -1 : 1)
          .map((j) => ({url: j.url, kind: j.kind, quality: j.quality || '', format: j.format || '',
                        section: j.section || '', startAt: j.startAt || 0, status: j.status,
                        title: j.title || '', playlist: j.playlist || ''}));)",
              Json::array({marker}));
  }

  void close_dialog() {
    js("closeAdd(); return null;");
    ASSERT_TRUE(eventually([&] { return dialog()["open"] == false; }));
  }
};

TEST_F(AddGui, ReadingErrorsSingleVideoFormLaterAndCountdown) {
  start(Json{{"downloadDir", box_.path("home/Downloads").string()},
             {"defaultQuality", "1080"},
             {"scheduleTime", "03:30"}});

  // A failed reading: the explanation, the raw text, the first 12 videos the
  // page offered (not the failed link itself), labels shown as text.
  js(R"(
    const media = [{url: 'http://127.0.0.1:1/v', kind: 'video', label: 'same'}];
    for (let i = 0; i < 15; i++)
      media.push({url: 'http://127.0.0.1:1/m' + i, kind: i ? 'video' : 'audio',
                  label: i ? '' : '<b>x</b>'});
    openAdd({url: 'http://127.0.0.1:1/v', media});
    openAdd({url: 'http://127.0.0.1:1/second'});
    return null;)");
  ASSERT_TRUE(eventually([&] { return dialog()["foot"] == Json({"Close", "Try again"}); }));
  Json err = js(R"(
    const box = document.querySelector('#addBody .err-box');
    return {title: box.querySelector('b').textContent, raw: box.querySelector('small').textContent,
            rows: Array.from(document.querySelectorAll('.media-row .media-text'), (r) => r.textContent),
            bold: document.querySelectorAll('.media-row b').length,
            queued: state.addQueue.length};)");
  EXPECT_EQ(err["title"], "Download failed");
  EXPECT_EQ(err["raw"], "The download engine is not installed yet.");
  ASSERT_EQ(err["rows"].size(), 12u);
  EXPECT_EQ(err["rows"][0], "<b>x</b> — http://127.0.0.1:1/m0");
  EXPECT_EQ(err["rows"][11], "http://127.0.0.1:1/m11");
  EXPECT_EQ(err["bold"], 0);
  EXPECT_EQ(err["queued"], 1);
  // "Use this" reads the other link; its error form has no found videos.
  js("document.querySelector('.media-row button').click(); return null;");
  ASSERT_TRUE(eventually([&] {
    return js("return !!document.querySelector('#addBody .err-box') && "
              "!document.querySelector('.media-row') && addUI.ctx.url") == "http://127.0.0.1:1/m0";
  }));
  // Closing opens the queued link a moment later.
  click("Close");
  ASSERT_TRUE(eventually([&] {
    return js("return addUI.ctx.url") == "http://127.0.0.1:1/second" && dialog()["open"] == true;
  }));
  ASSERT_TRUE(eventually([&] { return dialog()["foot"] == Json({"Close", "Try again"}); }));
  close_dialog();

  // The single-video form: default 1080 among 2160/1440/720 picks 720; eight
  // subtitle languages show six and " …"; markup in a title stays text.
  js(R"(
    state.addOpen = true; addUI.overlay.hidden = false;
    renderSingle({type: 'single', url: 'http://127.0.0.1:1/single', title: '<i>Clip</i>', site: 'Vimeo',
                  duration: 200, qualities: [{height: 2160, size: 0, fps: 60}, {height: 1440, size: 0},
                  {height: 720, size: 1048576, fps: 30}], audioSize: 3000000,
                  subtitles: ['en', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl'], infoRef: 'r1'},
                 {url: 'http://127.0.0.1:1/single'}, {});
    return null;)");
  Json single = js(R"(
    return {chips: Array.from(document.querySelectorAll('#addBody .chip'), (c) => c.textContent),
            on: document.querySelector('#addBody .chip.on b').textContent,
            subs: document.querySelector('#addBody .check small').textContent,
            heading: document.querySelector('#addBody h4').textContent,
            headingKids: document.querySelector('#addBody h4').children.length,
            focus: document.activeElement.textContent.trim()};)");
  EXPECT_EQ(single["chips"], Json({"2160p4K60fps", "1440p2K ", "720p≈ 1.0 MB"}));
  EXPECT_EQ(single["on"], "720p");
  EXPECT_EQ(single["subs"], "(en, de, fr, es, it, pt …)");
  EXPECT_EQ(single["heading"], "<i>Clip</i>");
  EXPECT_EQ(single["headingKids"], 0);
  EXPECT_EQ(single["focus"], "Download");
  // A long folder chosen with "Change" keeps its last folder's name in view;
  // the start of the path gives way.
  const std::string long_dir = "/home/user/" + [] {
    std::string s;
    for (int i = 0; i < 12; ++i)
      s += "a-long-folder-name/";
    return s;
  }() + "Lectures 2026";
  js("call('automation_answer_dialog', {paths: [arguments[0]]}); return null;",
     Json::array({long_dir}));
  click("Change");
  ASSERT_TRUE(eventually([&] {
    return js("return document.querySelector('.dialog-add .dlg-foot .path').title") == long_dir;
  }));
  Json path = js(R"(
    const span = document.querySelector('.dialog-add .dlg-foot .path');
    const head = span.querySelector('.path-head'), tail = span.querySelector('.path-tail');
    return {text: span.textContent, tail: tail.textContent,
            tailWhole: tail.scrollWidth <= tail.clientWidth, headCut: head.scrollWidth > head.clientWidth};)");
  EXPECT_EQ(path["text"], long_dir);
  EXPECT_EQ(path["tail"], "Lectures 2026");
  EXPECT_EQ(path["tailWhole"], true);
  EXPECT_EQ(path["headCut"], true);

  // Audio estimates: MP3 from the duration, M4A and Original from audioSize.
  click("Audio only");
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#addBody .chip small'), (c) => "
               "c.textContent)"),
            Json({"≈ 5.8 MB · Plays everywhere", "≈ 2.9 MB · AAC", "≈ 2.9 MB · No conversion"}));
  click("Video");

  // Only a part: a start after the end is refused and adds nothing.
  const char* cut = R"(
    const box = document.querySelector('.cut-row input[type=checkbox]');
    if (!box.checked) box.click();
    const [from, to] = document.querySelectorAll('.cut-row .clock-input');
    from.value = arguments[0]; from.dispatchEvent(new Event('input'));
    to.value = arguments[1]; to.dispatchEvent(new Event('input'));
    return [from.disabled, to.disabled];)";
  EXPECT_EQ(js(cut, Json::array({"2:45", "1:20"})), Json({false, false}));
  click("Download");
  EXPECT_TRUE(toast_shown("Enter a start and end time, like 1:20 and 2:45."));
  js(cut, Json::array({"0:00", "0:00"}));
  click("Download");
  EXPECT_EQ(jobs("/single"), Json::array());

  // The provisional form's choices survive the exact form's redraw, and the
  // quality is fitted to the offered heights (1080 is gone: 720).
  js(cut, Json::array({"1:20", " 2:45.5"}));
  js(R"(
    renderSingle({type: 'single', url: 'http://127.0.0.1:1/single', title: 'Clip', site: 'Vimeo',
                  duration: 300, qualities: [{height: 1440, size: 0}, {height: 720, size: 0},
                  {height: 360, size: 0}], audioSize: 0, subtitles: [], infoRef: 'r1'},
                 {url: 'http://127.0.0.1:1/single', pageUrl: 'http://127.0.0.1:1/page'},
                 {prev: Object.assign({}, addUI.sel, {height: '1080', dir: addUI.selDir})});
    return null;)");
  EXPECT_EQ(js("return [document.querySelector('#addBody .chip.on b').textContent].concat("
               "Array.from(document.querySelectorAll('.cut-row .clock-input'), (i) => i.value))"),
            Json({"720p", "1:20", " 2:45.5"}));
  click("Download");
  ASSERT_TRUE(eventually([&] { return jobs("/single").size() == 1; }));
  Json job = jobs("/single")[0];
  EXPECT_EQ(job["quality"], "720");
  EXPECT_EQ(job["format"], "mp4");
  // The engine keeps the part as "80-165.5" written with three decimals.
  EXPECT_EQ(job["section"], "80.000-165.500");
  EXPECT_TRUE(toast_shown("Download started"));
  EXPECT_EQ(dialog()["open"], false);

  // Later: the next 03:30 (from the settings) as the job's start.
  js(R"(
    state.addOpen = true; addUI.overlay.hidden = false;
    renderSingle({type: 'single', url: 'http://127.0.0.1:1/later', title: 'Night', qualities: []},
                 {url: 'http://127.0.0.1:1/later'}, {});
    return null;)");
  click("Later");
  EXPECT_EQ(js("return [document.activeElement.className, document.activeElement.value]"),
            Json({"time-input", "03:30"}));
  const Json expected = js("return nextAt('03:30')");
  // Two activations before the answer add one job.
  js(R"(
    const b = Array.from(document.querySelectorAll('#addOverlay button'))
                  .find((x) => x.textContent.trim() === 'Schedule');
    b.click(); b.click(); return null;)");
  ASSERT_TRUE(eventually([&] { return jobs("/later").size() == 1; }));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(jobs("/later").size(), 1u);
  EXPECT_EQ(jobs("/later")[0]["startAt"], expected);
  EXPECT_EQ(jobs("/later")[0]["status"], "scheduled");
  EXPECT_EQ(jobs("/later")[0]["quality"], "best");
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : toasts())
      if (t.get<std::string>().rfind("Scheduled for ", 0) == 0) return true;
    return false;
  }));

  // The next occurrence, against a pinned clock.
  EXPECT_EQ(js(R"(
    const at = (h, m, s) => new Date(2026, 5, 10, h, m, s).getTime();
    const day = (ms) => { const d = new Date(ms); return [d.getDate(), d.getHours(), d.getMinutes()]; };
    return [day(nextAt('02:00', at(1, 59, 30))), day(nextAt('02:00', at(1, 58, 0))),
            day(nextAt('', at(3, 0, 0))), day(nextAt('x:15', at(0, 5, 0)))];)"),
            Json({{11, 2, 0}, {10, 2, 0}, {11, 2, 0}, {10, 0, 15}}));

  // After-done: an unknown action shows nothing; "sleep" counts down and
  // Cancel clears the choice, in the toolbar and in the saved settings.
  js("allDone('reboot'); allDone(''); return null;");
  EXPECT_EQ(
      js("return document.querySelectorAll('#toasts .toast .ic use[href=\"#i-power\"]').length"),
      0);
  js("const s = document.getElementById('afterDone'); s.value = 'sleep';"
     "s.dispatchEvent(new Event('change')); return null;");
  ASSERT_TRUE(eventually([&] { return js("return state.settings.afterDone") == "sleep"; }));
  js("allDone('sleep'); return null;");
  EXPECT_TRUE(toast_shown("Going to sleep in 30 s"));
  EXPECT_TRUE(toast_shown("Going to sleep in 29 s"));
  click("Cancel", "#toasts");
  ASSERT_TRUE(eventually([&] { return js("return state.settings.afterDone") == ""; }));
  EXPECT_EQ(js("return [document.getElementById('afterDone').value, "
               "document.querySelector('.when-done').classList.contains('on')]"),
            Json({"", false}));
  EXPECT_EQ(
      js("return document.querySelectorAll('#toasts .toast .ic use[href=\"#i-power\"]').length"),
      0);

  // A second all-done replaces the running countdown: Cancel leaves nothing
  // to act later, and Now acts once. The replaced countdown runs on a fast
  // clock, so one left running would act within the wait; the power action
  // is caught in the page.
  js(R"(
    window.__power = [];
    const realCall = call;
    window.call = (name, args) => {
      if (name !== 'power_action') return realCall(name, args);
      window.__power.push(args.action);
      return Promise.resolve(null);
    };
    const realInterval = window.setInterval;
    const realNow = countdownNow;
    window.__fastCountdown = (action) => {
      window.setInterval = (f) => realInterval(f, 5);
      countdownNow = () => performance.now() * 100;
      try { allDone(action); } finally {
        window.setInterval = realInterval;
        countdownNow = realNow;
      }
    };
    window.__clock = 0;
    window.__fixedCountdown = (action) => {
      countdownNow = () => window.__clock;
      try { allDone(action); } finally { countdownNow = realNow; }
    };
    return null;)");
  const std::string countdowns =
      "return Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent)"
      ".filter((t) => t.includes('in '))";
  for (const std::string end : {"Cancel", "Now"}) {
    js("__fastCountdown('sleep'); allDone('shutdown'); return null;");
    Json shown = js(countdowns);
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0].get<std::string>().rfind("Shutting down in ", 0), 0u) << shown;
    click(end, "#toasts");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(js(countdowns), Json::array()) << end;
    EXPECT_EQ(js("return window.__power"), end == "Now" ? Json({"shutdown"}) : Json::array())
        << end;
  }

  // The time left comes from the clock, not from counted ticks: a hidden
  // window's throttled timers still end the countdown when 30 s are up.
  js("window.__power = []; __fixedCountdown('sleep'); window.__clock = 29001; return null;");
  EXPECT_TRUE(toast_shown("Going to sleep in 1 s"));
  EXPECT_EQ(js("return window.__power"), Json::array());
  js("window.__clock = 30000; return null;");
  EXPECT_TRUE(eventually([&] { return js("return window.__power") == Json({"sleep"}); }));
}

TEST_F(AddGui, SourcesPlaylistFileAndLinksForms) {
  start(Json{{"downloadDir", box_.path("home/Downloads").string()},
             {"defaultKind", "video"},
             {"defaultQuality", "720"},
             {"quickAdd", false}});

  // Text: torrents at once; one other link opens the dialog; words search;
  // one character is refused; several links go in at once.
  js("addFromText('magnet:?xt=urn:btih:aa  magnet:?xt=urn:btih:bb'); return null;");
  EXPECT_TRUE(toast_shown("2 torrents added"));
  EXPECT_EQ(jobs("urn:btih").size(), 2u);
  EXPECT_EQ(jobs("urn:btih")[0]["kind"], "torrent");
  EXPECT_EQ(dialog()["open"], false);
  js("addFromText('magnet:?xt=urn:btih:cc http://127.0.0.1:1/one'); return null;");
  EXPECT_TRUE(toast_shown("Torrent added"));
  ASSERT_TRUE(eventually([&] { return dialog()["open"] == true; }));
  EXPECT_EQ(js("return addUI.ctx.url"), "http://127.0.0.1:1/one");
  close_dialog();
  js("addFromText('x'); return null;");
  EXPECT_TRUE(toast_shown("That doesn't look like a web link."));
  // (The search view itself is not run: it would ask the video sites.)
  EXPECT_EQ(js("const real = window.openSearch; let asked = null;"
               "window.openSearch = (q) => { asked = q; };"
               "addFromText(' cat videos '); window.openSearch = real; return asked;"),
            "cat videos");
  js("addFromText('http://127.0.0.1:1/many/a.ZIP?x=1 http://127.0.0.1:1/mediafire.com/q "
     "http://127.0.0.1:1/many/watch'); return null;");
  EXPECT_TRUE(toast_shown("3 links added"));
  ASSERT_TRUE(eventually([&] { return jobs("/many/").size() == 2; }));
  EXPECT_EQ(jobs("/many/")[0]["kind"], "file");
  EXPECT_EQ(jobs("/many/")[1]["kind"], "video");
  EXPECT_EQ(jobs("/many/")[1]["quality"], "720");
  EXPECT_EQ(jobs("mediafire")[0]["kind"], "file");

  // A captured download: the last piece of a full path; else the decoded
  // name from the link; the file form says where it came from.
  js(R"(openCaptured({url: 'http://127.0.0.1:1/get?id=1',
                      capture: {fileName: '/home/u/Downloads/report 1.pdf', size: 0}}); return null;)");
  ASSERT_TRUE(eventually([&] { return dialog()["open"] == true; }));
  Json file = js(R"(
    return {name: document.querySelector('.name-input').value,
            facts: Array.from(document.querySelectorAll('.file-facts .tag'), (t) => t.textContent)};)");
  EXPECT_EQ(file["name"], "report 1.pdf");
  EXPECT_EQ(file["facts"],
            Json({"127.0.0.1", "PDF", "Size unknown", "⚡ Turbo + resume", "From your browser"}));
  // Clearing the name and pressing Enter downloads under the summary's name.
  js(R"(
    const f = document.querySelector('.name-input'); f.value = '  ';
    f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return null;)");
  ASSERT_TRUE(eventually([&] { return jobs("/get?id=1").size() == 1; }));
  EXPECT_EQ(jobs("/get?id=1")[0]["title"], "report 1.pdf");
  EXPECT_EQ(jobs("/get?id=1")[0]["format"], "pdf");
  EXPECT_EQ(dialog()["open"], false);
  js(R"(openCaptured({url: 'http://127.0.0.1:1/d/My%20Song.mp3', capture: {}}); return null;)");
  ASSERT_TRUE(eventually([&] { return dialog()["open"] == true; }));
  EXPECT_EQ(js("return document.querySelector('.name-input').value"), "My Song.mp3");
  // A refused add keeps the form, its button enabled again.
  js(R"(renderFile({url: 'ftp://127.0.0.1/f.bin', name: 'f.bin', size: 2048, ext: 'BIN',
                    resumable: false}, {url: 'ftp://127.0.0.1/f.bin'}); return null;)");
  click("Download");
  EXPECT_TRUE(toast_shown("Not a web link: ftp://127.0.0.1/f.bin"));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#addFoot button')).pop().disabled"),
            false);
  close_dialog();

  // The playlist form: 3 videos and 1 sub-playlist.
  js(R"(
    state.addOpen = true; addUI.overlay.hidden = false;
    renderPlaylist({type: 'playlist', url: 'http://127.0.0.1:1/pl', title: 'Mix', site: 'Youtube',
                    entries: [{url: 'http://127.0.0.1:1/pl/a', title: 'A', duration: 65},
                              {url: 'http://127.0.0.1:1/pl/b', title: 'B'},
                              {url: 'http://127.0.0.1:1/pl/sub', title: 'Sub', isList: true},
                              {url: 'http://127.0.0.1:1/pl/c', title: 'C', duration: 0}]},
                   {url: 'http://127.0.0.1:1/pl', playlist: true});
    return null;)");
  // A length the reading did not know (0) shows as none.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.pl-row'), (r) => "
               "r.textContent.includes('1:05') + '/' + r.textContent.includes('0:00'))"),
            Json({"true/false", "false/false", "false/false", "false/false"}));
  const char* pl = R"(
    const all = document.querySelector('.pl-tools input');
    return {button: Array.from(document.querySelectorAll('#addFoot button')).pop().textContent.trim(),
            all: all.checked, some: all.indeterminate,
            tags: Array.from(document.querySelectorAll('.pl-head .tag'), (t) => t.textContent)};)";
  Json plist = js(pl);
  EXPECT_EQ(plist["button"], "Download 4 items");
  EXPECT_EQ(plist["all"], true);
  EXPECT_EQ(plist["tags"], Json({"YouTube", "4 items"}));
  js("document.querySelectorAll('.pl-row input')[1].click(); return null;");
  plist = js(pl);
  EXPECT_EQ(plist["button"], "Download 3 items");
  EXPECT_EQ(plist["some"], true);
  js(R"(
    window.__sent = [];
    window.__realCall = call;
    window.call = (cmd, args) => {
      if (cmd === 'add_downloads') window.__sent.push(args);
      return window.__realCall(cmd, args);
    };
    return null;)");
  click("Download 3 items");
  ASSERT_TRUE(eventually([&] { return jobs("/pl/").size() == 2; }));
  EXPECT_EQ(jobs("/pl/")[0]["url"], "http://127.0.0.1:1/pl/a");
  EXPECT_EQ(jobs("/pl/")[0]["playlist"], "Mix");
  EXPECT_EQ(jobs("/pl/")[1]["url"], "http://127.0.0.1:1/pl/c");
  EXPECT_EQ(js("return window.__sent.map((a) => a.items.map((i) => i.duration))"),
            Json::array({Json({65, nullptr})}));
  js("window.call = window.__realCall; return null;");
  EXPECT_TRUE(toast_shown("2 downloads added"));
  // An empty playlist: the note and a disabled button.
  js(R"(
    state.addOpen = true; addUI.overlay.hidden = false;
    renderPlaylist({type: 'playlist', url: 'http://127.0.0.1:1/e', entries: []}, {url: 'http://127.0.0.1:1/e'});
    return null;)");
  EXPECT_NE(dialog()["body"].get<std::string>().find("This playlist is empty or private."),
            std::string::npos);
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#addFoot button')).pop().disabled"),
            true);
  close_dialog();

  // The links form, from a hand-over-like context. A page that links one
  // address twice (its picture, then its title) gives one row for it.
  js(R"(
    const links = [{url: 'http://127.0.0.1:1/l/a.zip'}, {url: 'http://127.0.0.1:1/l/a.zip', text: 'Archive'},
                   {url: 'http://127.0.0.1:1/l/b.pdf?t=1'},
                   {url: 'http://127.0.0.1:1/l/x.torrent'}, {url: 'http://127.0.0.1:1/l/page'},
                   {url: 'http://127.0.0.1:1/l/x.torrent', text: 'again'},
                   {url: 'not a link'}];
    for (let i = 0; i < 5; i++) links.push({url: 'https://youtu.be/v' + i});
    openAdd({url: 'http://127.0.0.1:1/l/', links, pageTitle: 'Page'});
    return null;)");
  const char* lf = R"(
    return {title: document.getElementById('addTitle').textContent,
            tabs: Array.from(document.querySelectorAll('#addBody .seg button'), (b) => b.textContent),
            rows: Array.from(document.querySelectorAll('.links-list label'),
                             (l) => (l.querySelector('input').checked ? '+' : '-') +
                                    l.querySelector('.tag').textContent + ' ' + l.querySelector('.lt b').textContent),
            count: document.querySelector('.pl-tools .muted').textContent,
            button: Array.from(document.querySelectorAll('#addFoot button')).pop().textContent.trim(),
            note: document.querySelector('#addBody .note').textContent};)";
  Json links = js(lf);
  EXPECT_EQ(links["title"], "Links on this page");
  EXPECT_EQ(links["tabs"], Json({"Files (3)", "Videos (5)", "All (9)"}));
  EXPECT_EQ(links["rows"], Json({"+ZIP Archive", "+PDF b.pdf", "+TORRENT again"}));
  EXPECT_EQ(links["count"], "3 selected");
  EXPECT_EQ(links["button"], "Download 3");
  EXPECT_EQ(links["note"], "Page — 9 links");
  click("Videos (5)");
  links = js(lf);
  EXPECT_EQ(links["count"], "5 selected");
  click("Select all / none");
  EXPECT_EQ(js(lf)["count"], "0 selected");
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#addFoot button')).pop().disabled"),
            true);
  click("Select all / none");
  EXPECT_EQ(js(lf)["count"], "5 selected");
  // Only the torrent ticked: it is added and the dialog closes.
  click("Files (3)");
  js(R"(
    for (const box of document.querySelectorAll('.links-list input'))
      if (box.checked !== box.closest('label').textContent.includes('TORRENT')) box.click();
    return null;)");
  EXPECT_EQ(js(lf)["button"], "Download");
  click("Download");
  EXPECT_TRUE(toast_shown("Torrent added"));
  EXPECT_EQ(dialog()["open"], false);
  ASSERT_TRUE(eventually([&] { return jobs("/l/").size() == 1; }));
  EXPECT_EQ(jobs("/l/")[0]["kind"], "torrent");

  // The clipboard and the waiting hand-overs, answered by the page's own
  // stand-ins for those two commands; everything else goes native.
  js(R"(
    const real = call;
    window.__prefetched = [];
    window.call = (cmd, args) => cmd === 'read_clipboard' ? Promise.resolve(window.__clip) :
        cmd === 'take_pending' ? Promise.resolve(window.__pending) :
        cmd === 'prefetch' ? (window.__prefetched.push(args.url), Promise.resolve(null)) :
        real(cmd, args);
    return null;)");
  const auto copied = [&](const std::string& text) {
    return js(
        "window.__clip = arguments[0]; return checkClipboard().then(() => "
        "document.querySelectorAll('#toasts .toast button.btn-primary').length)",
        Json::array({text}));
  };
  // (A job far in the future, so nothing here leaves the machine.)
  js("return call('add_downloads', {items: [{url: 'https://example.com/listed', kind: 'video', "
     "quality: 'best', format: 'mp4', startAt: Date.now() + 86400000}]}).then(() => null)");
  EXPECT_EQ(copied("see https://example.com/clip here"), 1);
  EXPECT_EQ(js("return window.__prefetched"), Json({"https://example.com/clip"}));
  EXPECT_TRUE(toast_shown("Link copied"));
  // The same text, a loopback link and a link already in the list are not
  // offered; neither is anything while Settings is open.
  EXPECT_EQ(copied("see https://example.com/clip here"), 1);
  EXPECT_EQ(copied("http://LOCALHOST:8/x"), 1);
  EXPECT_EQ(copied("http://127.0.0.1:1/y"), 1);
  EXPECT_EQ(copied("https://example.com/listed"), 1);
  EXPECT_EQ(js("return window.__prefetched.length"), 1);
  js("document.getElementById('setOverlay').hidden = false; return null;");
  EXPECT_EQ(copied("https://example.com/new"), 1);
  EXPECT_EQ(js("return state.lastClip"), "https://example.com/listed");
  js("document.getElementById('setOverlay').hidden = true; return null;");
  // Its Download action opens the dialog for the offered link.
  click("Download", "#toasts");
  ASSERT_TRUE(eventually([&] { return dialog()["open"] == true; }));
  EXPECT_EQ(js("return addUI.ctx.url"), "https://example.com/clip");
  close_dialog();

  // Paste without a link: the hint, and the link field gets the focus.
  js("window.__clip = 'just words'; return pasteAndGo().then(() => null);");
  EXPECT_TRUE(toast_shown("Copy a video link first, then press Paste."));
  EXPECT_EQ(js("return document.activeElement.id"), "urlInput");

  // Hand-overs open one after the other through the dialog's queue.
  js(R"(window.__pending = [
      {url: 'http://127.0.0.1:1/h1', pageUrl: 'http://127.0.0.1:1/page', cookieRef: 'c1',
       media: [{url: 'http://127.0.0.1:1/h1m', kind: 'video', label: 'Clip'}]},
      {url: 'http://127.0.0.1:1/h2', title: 'Links page', links: [{url: 'http://127.0.0.1:1/f.zip'}]},
      {url: 'http://127.0.0.1:1/files/Big%20Report.pdf', capture: {size: 5}}];
    return takePending().then(() => null);)");
  ASSERT_TRUE(eventually([&] { return dialog()["foot"] == Json({"Close", "Try again"}); }));
  EXPECT_EQ(js("return [addUI.ctx.pageUrl, addUI.ctx.cookieRef, addUI.ctx.quick, "
               "document.querySelectorAll('.media-row').length, state.addQueue.length]"),
            Json({"http://127.0.0.1:1/page", "c1", false, 1, 2}));
  click("Close");
  ASSERT_TRUE(eventually([&] { return dialog()["title"] == "Links on this page"; }));
  EXPECT_NE(dialog()["body"].get<std::string>().find("Links page — 1 links"), std::string::npos);
  click("Cancel");
  ASSERT_TRUE(eventually([&] {
    return js("const f = document.querySelector('.name-input'); return f && f.value") ==
           "Big Report.pdf";
  }));
}

TEST_F(AddGui, ReadingDrawsTheFormOrAddsAtOnceWithQuickAdd) {
  // A scripted yt-dlp: one unreadable link, every other one a video offered
  // in 1080p and 720p plus an audio stream.
  const fs::path bin = data_dir() / "bin";
  fs::create_directories(bin);
  testsupport::install_fake_ytdlp(bin, R"(when http://127.0.0.1:1/bad
err ERROR: Unsupported URL: http://127.0.0.1:1/bad
exit 1
end
out {{"id": "v1", "title": "Real clip", "extractor_key": "Vimeo", "webpage_url": "{last}", "duration": 100, "formats": [{{"format_id": "a", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2", "filesize": 800000}}, {{"format_id": "l", "ext": "mp4", "height": 720, "width": 1280, "vcodec": "avc1", "acodec": "none", "filesize": 2000000}}, {{"format_id": "h", "ext": "mp4", "height": 1080, "width": 1920, "vcodec": "avc1", "acodec": "none", "filesize": 4000000}}]}}
)");
  testsupport::install_fake_ffmpeg(bin);
  testsupport::install_fake_tool(bin, "ffprobe", "");
  testsupport::install_fake_tool(bin, "deno", "");
  start(Json{{"downloadDir", box_.path("home/Downloads").string()}, {"defaultQuality", "720"}});

  js("openAdd({url: 'http://127.0.0.1:1/real'}); return null;");
  ASSERT_TRUE(
      eventually([&] { return js("return !!document.querySelector('#addBody .chip')") == true; }));
  EXPECT_EQ(
      js("return Array.from(document.querySelectorAll('#addBody .chip b'), (b) => b.textContent)"),
      Json({"1080p", "720p"}));
  EXPECT_EQ(js("return document.querySelector('#addBody .chip.on b').textContent"), "720p");
  EXPECT_EQ(js("return document.querySelector('#addBody h4').textContent"), "Real clip");
  click("Download");
  ASSERT_TRUE(eventually([&] { return jobs("/real").size() == 1; }));
  EXPECT_EQ(jobs("/real")[0]["quality"], "720");
  EXPECT_EQ(jobs("/real")[0]["title"], "Real clip");

  // Quick add: no form, the default choices, and the started notice.
  js("openAdd({url: 'http://127.0.0.1:1/quick', quick: true}); return null;");
  ASSERT_TRUE(eventually([&] { return jobs("/quick").size() == 1; }));
  EXPECT_EQ(jobs("/quick")[0]["quality"], "720");
  EXPECT_TRUE(toast_shown("Download started"));
  EXPECT_TRUE(eventually([&] { return dialog()["open"] == false; }));
  // A failing quick add shows the error form.
  js("openAdd({url: 'http://127.0.0.1:1/bad', quick: true}); return null;");
  ASSERT_TRUE(eventually([&] { return dialog()["foot"] == Json({"Close", "Try again"}); }));
  EXPECT_EQ(js("return document.querySelector('#addBody .err-box b').textContent"),
            "No downloadable video found at this link");
}

}  // namespace

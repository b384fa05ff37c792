// Modal dialogs as a keyboard user meets them in the real program's window:
// real key presses through WebDriver's actions, a real hand-over through the
// loopback bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "page_test.h"

namespace {

using guitest::Json;
using guitest::WebDriver;
using namespace std::chrono_literals;

class DialogsGui : public guitest::PageTest {
 protected:
  void start() {
    write_data("settings.json", Json{{"quickAdd", false}, {"watchClipboard", false}}.dump());
    start_program();
    // No tools are installed; the page still takes hand-overs as if they
    // were, and the first-run card is put away.
    js("state.ready = true; document.getElementById('setup').hidden = true; return null;");
  }

  // The id of the overlay holding the focus ("" outside every dialog), and
  // the focused element's id or text.
  Json focus() {
    return js(R"(
      const a = document.activeElement;
      const o = a && a.closest('.overlay');
      return [o ? o.id : '', a ? (a.id || a.textContent.trim() || a.tagName) : ''];)");
  }

  std::string focused_overlay() { return focus()[0].get<std::string>(); }

  bool is_open(const std::string& id) {
    return js("return !document.getElementById(arguments[0]).hidden", Json::array({id})) == true;
  }

  // The overlay drawn at a point of the window ("" when none is).
  std::string overlay_at(const std::string& where) {
    return js("const r = " + where +
              ";"
              "const n = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
              "const o = n && n.closest('.overlay'); return o ? o.id : '';")
        .get<std::string>();
  }

  // A hand-over as a second launch with a deep link gives it (the bridge's
  // fixed ports may be taken on a shared machine): the running program takes
  // the link and the page is told.
  void hand_over(const std::string& path) {
    guitest::Child second({KQZ_PROGRAM, "rozivi://add?url=http%3A%2F%2F127.0.0.1%3A1%2F" + path});
    ASSERT_EQ(second.wait_exit(30000), 0);
  }
};

TEST_F(DialogsGui, DialogsTakeTheKeyboardComeOnTopAndGiveItBack) {
  start();

  // Settings opened from the keyboard takes the focus; Tab and Shift+Tab go
  // round its controls and never leave it.
  js("document.getElementById('btnSettings').focus(); return null;");
  wd().press({WebDriver::kEnter});
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "setOverlay"; })) << focus();
  const Json first = focus();
  EXPECT_EQ(first[1], "sDir") << "the first control below the title";
  // (A time field takes two presses, one per part.)
  const int n =
      js("return tabbables(dialogBox(document.getElementById('setOverlay'))).length").get<int>();
  ASSERT_GT(n, 3);
  for (const bool back : {false, true}) {
    int presses = 0;
    do {
      wd().press({WebDriver::kTab},
                 back ? std::vector<std::string>{WebDriver::kShift} : std::vector<std::string>{});
      ASSERT_EQ(focused_overlay(), "setOverlay") << "after press " << presses << " back " << back;
    } while (++presses < 2 * n && focus() != first);
    EXPECT_EQ(focus(), first) << "round and back to the start, back " << back;
    EXPECT_GE(presses, n);
  }
  wd().press({WebDriver::kTab});
  const Json in_settings = focus();

  // A hand-over arriving meanwhile opens the add dialog on top of Settings:
  // it is what the window shows and it has the keyboard. Escape closes it
  // first, then Settings, each giving the focus back to where it was.
  hand_over("clip");
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "addOverlay"; })) << focus();
  EXPECT_EQ(overlay_at("document.querySelector('#setOverlay .dialog').getBoundingClientRect()"),
            "addOverlay");
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("addOverlay"); }));
  EXPECT_TRUE(is_open("setOverlay"));
  EXPECT_EQ(focus(), in_settings);
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("setOverlay"); }));
  EXPECT_EQ(focus(), Json({"", "btnSettings"}));

  // The extension dialog draws its body after an answer; the focus still
  // goes into it once there is something to focus, and Escape gives it back.
  js("document.getElementById('btnExtension').focus(); return null;");
  wd().press({WebDriver::kEnter});
  ASSERT_TRUE(eventually([&] {
    return js("const a = document.activeElement; return a.closest('#extBody') !== null");
  })) << focus();
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("extOverlay"); }));
  EXPECT_EQ(focus(), Json({"", "btnExtension"}));

  // The suggestion box of the search view draws under a dialog that opens
  // over it, and the first Escape is the dialog's.
  js("localStorage.setItem('kqz.searchHistory', JSON.stringify([{q: 'music mix', site: "
     "'youtube', t: 1}]));"
     "document.querySelector('.nav-item[data-filter=\"search\"]').click();"
     "document.getElementById('searchInput').focus(); return null;");
  wd().type("mu");
  ASSERT_TRUE(eventually(
      [&] { return js("return document.getElementById('searchSugg').hidden") == false; }));
  js("window.__suggAt = document.getElementById('searchSugg').getBoundingClientRect(); "
     "return null;");
  hand_over("other");
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "addOverlay"; })) << focus();
  EXPECT_EQ(overlay_at("window.__suggAt"), "addOverlay");
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("addOverlay"); }));

  // Words typed with the playlist form open go to the form, not to the page
  // behind it: no search runs and the link field stays empty.
  js("document.getElementById('urlInput').focus(); state.addOpen = true; "
     "addUI.overlay.hidden = false;"
     "renderPlaylist({type: 'playlist', url: 'http://127.0.0.1:1/pl', title: 'Mix', entries: "
     "[{url: 'http://127.0.0.1:1/pl/a', title: 'A', duration: 65}]}, {url: "
     "'http://127.0.0.1:1/pl', playlist: true}); return null;");
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "addOverlay"; })) << focus();
  const Json searched_before = js("return localStorage.getItem('kqz.searchHistory')");
  wd().type("cats");
  wd().press({WebDriver::kEnter});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js("return [document.getElementById('urlInput').value, "
               "document.getElementById('searchInput').value, "
               "localStorage.getItem('kqz.searchHistory')]"),
            Json({"", "mu", searched_before}));
}

// The removal question is one more dialog of the stack: a hand-over drawn
// over it takes the first Escape, the question the second.
TEST_F(DialogsGui, EscapeClosesTheDialogOnTopOfTheRemovalQuestion) {
  seed_jobs(Json::array({Json{{"id", "d1"},
                              {"url", "http://127.0.0.1:1/d1"},
                              {"title", "Done one"},
                              {"kind", "video"},
                              {"status", "done"},
                              {"created", 1000}}}));
  start();
  ASSERT_TRUE(eventually([&] {
    return js("return !!document.querySelector('#list .card[data-id=\"d1\"]')") == true;
  }));
  act("d1", "Remove");
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "confirmOverlay"; })) << focus();
  hand_over("over-question");
  ASSERT_TRUE(eventually([&] { return focused_overlay() == "addOverlay"; })) << focus();
  EXPECT_EQ(overlay_at("document.querySelector('#confirmOverlay .dialog').getBoundingClientRect()"),
            "addOverlay");
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("addOverlay"); }));
  EXPECT_TRUE(is_open("confirmOverlay"));
  EXPECT_EQ(focused_overlay(), "confirmOverlay");
  wd().press({WebDriver::kEscape});
  ASSERT_TRUE(eventually([&] { return !is_open("confirmOverlay"); }));
  // Answered "Cancel": the job stays.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(js("return state.jobs.has('d1')"), true);
}

}  // namespace

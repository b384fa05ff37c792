// The long download list as people move through it in the real window: real
// wheel turns, clicks and key presses over cards of different heights, and
// the order of one add's jobs under each filter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_test.h"

namespace {

using guitest::Json;
using guitest::WebDriver;
using namespace std::chrono_literals;

// Finished, failed (two-line error), paused, running, playlist and cut jobs
// in a repeating mix, so neighbouring cards differ in height.
Json mixed_jobs(int n) {
  Json jobs = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = "j" + std::to_string(i);
    Json j{{"id", id},
           {"url", "https://video.example.com/watch?v=" + id},
           {"title", "Clip " + std::to_string(i)},
           {"kind", i % 5 == 4 ? "audio" : "video"},
           {"quality", "1080"},
           {"format", i % 5 == 4 ? "mp3" : "mp4"},
           {"status", "done"},
           {"total", 8000000},
           {"created", 2'000'000'000'000LL - static_cast<long long>(i) * 60000}};
    switch (i % 7) {
      case 1:
        j["status"] = "error";
        j["error"] = std::string(400, 'x') + " " + std::string(300, 'y');
        break;
      case 3:
        j["status"] = "paused";
        j["progress"] = 40;
        j["downloaded"] = 3200000;
        break;
      case 4:
        j["playlist"] = std::string(60, 'P') + " " + std::string(60, 'Q') + " " +
                        std::string(60, 'R') + " " + std::string(60, 'S');
        break;
      case 6:
        j["section"] = "10-75";
        break;
      default:
        j["finished"] = 2'000'000'000'000LL - static_cast<long long>(i) * 60000 + 1000;
    }
    jobs.push_back(j);
  }
  return jobs;
}

class ListGui : public guitest::PageTest {
 protected:
  // No tools are installed: the first-run card is put away to reach the list.
  void start() {
    start_program();
    js("state.ready = true; document.getElementById('setup').hidden = true; return null;");
  }

  // Waits until the list has not moved for a few frames in a row.
  void settle() {
    wd().execute_async(R"(
      const done = arguments[0];
      const list = document.getElementById('list');
      let last = null, same = 0, n = 0;
      const look = () => {
        const now = list.scrollTop + ':' + list.scrollHeight + ':' +
            document.querySelectorAll('#list .card').length;
        same = now === last ? same + 1 : 0;
        last = now;
        if (same >= 6 || ++n > 400) done(null); else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);)");
  }

  // Where the list stands: the first card in view and its distance below
  // the list's top edge, the oldest job's card as drawn, and the scrollbar.
  Json where() {
    return js(R"(
      const list = document.getElementById('list');
      const box = list.getBoundingClientRect();
      const drawn = Array.from(list.querySelectorAll('.card'));
      const first = drawn.find((c) => c.getBoundingClientRect().bottom > box.top + 1);
      const oldest = listView.order[listView.order.length - 1];
      const last = list.querySelector('.card[data-id="' + oldest + '"]');
      const r = last && last.getBoundingClientRect();
      return {
        first: first ? first.dataset.id : null,
        y: first ? first.getBoundingClientRect().top - box.top : null,
        oldestInView: !!r && r.top >= box.top - 1 && r.bottom <= box.bottom + 1,
        atBottom: list.scrollTop + list.clientHeight >= list.scrollHeight - 1,
        top: list.scrollTop,
        focus: document.activeElement === document.body ? 'body' :
            document.activeElement === list ? 'list' :
            document.activeElement.closest('#list') ? 'card' :
            document.activeElement.id || document.activeElement.tagName,
      };)");
  }

  // The y of a card below the list's top edge, or null when not drawn.
  Json y_of(const std::string& id) {
    return js(R"(
      const c = document.querySelector('#list .card[data-id="' + arguments[0] + '"]');
      return c ? c.getBoundingClientRect().top -
          document.getElementById('list').getBoundingClientRect().top : null;)",
              Json::array({id}));
  }

  // A point on the title of the n-th card wholly in view, in viewport pixels.
  std::pair<int, int> title_point(int n) {
    Json p = js(R"(
      const box = document.getElementById('list').getBoundingClientRect();
      const seen = Array.from(document.querySelectorAll('#list .card')).filter((c) => {
        const r = c.getBoundingClientRect();
        return r.top >= box.top && r.bottom <= box.bottom;
      });
      const r = seen[arguments[0]].querySelector('.card-title').getBoundingClientRect();
      return [Math.round(r.left + Math.min(40, r.width / 2)), Math.round(r.top + r.height / 2)];)",
                Json::array({n}));
    return {p[0].get<int>(), p[1].get<int>()};
  }

  void press_times(const char* key, int n) {
    wd().press(std::vector<std::string>(static_cast<std::size_t>(n), key));
  }
};

TEST_F(ListGui, WheelAndKeysMoveTheListAndNothingElseDoes) {
  seed_jobs(mixed_jobs(600));
  start();
  wd().set_window_rect(1140, 760);
  settle();

  // From 60 % down, wheel turns upwards: the card that was first in view
  // moves down by the same amount at each turn, and not at all between
  // turns, although the cards coming into reach above differ from any guess.
  js("const l = document.getElementById('list'); l.scrollTop = l.scrollHeight * 0.6; "
     "return null;");
  settle();
  const Json list_box =
      js("const r = document.getElementById('list').getBoundingClientRect(); "
         "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  const int wx = list_box[0].get<int>();
  const int wy = list_box[1].get<int>();
  std::vector<double> steps;
  for (int turn = 0; turn < 30; ++turn) {
    const Json before = where();
    ASSERT_FALSE(before["first"].is_null());
    wd().wheel(wx + turn % 7, wy + turn % 5, {-120});
    settle();
    const Json y = y_of(before["first"].get<std::string>());
    ASSERT_FALSE(y.is_null()) << "turn " << turn << " " << before;
    steps.push_back(y.get<double>() - before["y"].get<double>());
    // At rest, nothing moves.
    const Json rest = where();
    settle();
    EXPECT_EQ(where(), rest) << "turn " << turn;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_GT(steps[i], 0) << "turn " << i;
    EXPECT_NEAR(steps[i], steps[0], 1.0) << "turn " << i << ": the view jumped by itself";
  }

  // A click on a card, then End: the oldest job is in view and the
  // scrollbar is at the bottom. Home goes back to the newest.
  const auto [cx, cy] = title_point(0);
  wd().click_at(cx, cy);
  wd().press({WebDriver::kEnd});
  settle();
  Json at = where();
  EXPECT_EQ(at["oldestInView"], true) << at;
  EXPECT_EQ(at["atBottom"], true) << at;
  wd().press({WebDriver::kHome});
  settle();
  at = where();
  EXPECT_EQ(at["first"], "j0") << at;
  EXPECT_EQ(at["top"], 0) << at;

  // PageDown from a clicked card, then from a focused card button, goes on
  // page after page to the end of the list, and the focus stays findable.
  const int pages = js("const l = document.getElementById('list'); "
                       "return Math.ceil(l.scrollHeight / (l.clientHeight * 0.8)) + 3")
                        .get<int>();
  for (const bool button : {false, true}) {
    wd().press({WebDriver::kHome});
    settle();
    if (button) {
      js("document.querySelector('#list .card .card-actions button').focus(); return null;");
    } else {
      const auto [x, y] = title_point(2);
      wd().click_at(x, y);
    }
    for (int done = 0; done < pages; done += 10) {
      press_times(WebDriver::kPageDown, 10);
      settle();
    }
    at = where();
    EXPECT_EQ(at["atBottom"], true) << "button " << button << " " << at;
    EXPECT_EQ(at["oldestInView"], true) << "button " << button << " " << at;
    EXPECT_NE(at["focus"], "body") << "button " << button << " " << at;
    // And back up by PageUp.
    for (int done = 0; done < pages; done += 10) {
      press_times(WebDriver::kPageUp, 10);
      settle();
    }
    EXPECT_EQ(where()["first"], "j0") << "button " << button;
  }

  // A reader learns the count and each card's place from the cards drawn.
  EXPECT_EQ(js(R"(
    const c = document.querySelector('#list .card');
    return [document.getElementById('list').getAttribute('role'), c.getAttribute('role'),
            c.getAttribute('aria-posinset'), c.getAttribute('aria-setsize')];)"),
            Json({"list", "listitem", "1", "600"}));
}

TEST_F(ListGui, JobsOfOneAddKeepTheirOrderUnderEveryFilter) {
  write_data("settings.json", Json{{"watchClipboard", false}}.dump());
  start();
  // Added while "Stopped / failed" is shown, then canceled last first: each
  // enters that filter in the opposite order of the add.
  js("document.querySelector('.nav-item[data-filter=\"failed\"]').click(); return null;");
  Json items = Json::array();
  for (const char* name : {"a", "b", "c"})
    items.push_back(Json{{"url", std::string("http://127.0.0.1:9/") + name + ".zip"},
                         {"kind", "file"},
                         {"quality", "best"},
                         {"format", ""},
                         {"startAt", 4'000'000'000'000LL}});
  Json added = wd().execute_async(
      "const [items, done] = arguments;"
      "call('add_downloads', {items}).then((v) => done({ok: v}), (e) => done({err: e}));",
      Json::array({items}));
  ASSERT_TRUE(added.contains("ok")) << added;
  const Json ids = added["ok"];
  ASSERT_EQ(ids.size(), 3u);
  const auto drawn = [&] {
    return js(R"(
      const want = arguments[0];
      return Array.from(document.querySelectorAll('#list .card'), (c) => c.dataset.id)
          .filter((id) => want.includes(id));)",
              Json::array({ids}));
  };
  for (int k = 2; k >= 0; --k) {
    js("call('cancel', {id: arguments[0]}); return null;", Json::array({ids[k]}));
    ASSERT_TRUE(eventually([&] { return drawn().size() == static_cast<std::size_t>(3 - k); }));
  }
  EXPECT_EQ(drawn(), ids) << "Stopped / failed";
  for (const char* filter : {"all", "files", "failed"}) {
    js("document.querySelector('.nav-item[data-filter=\"' + arguments[0] + '\"]').click(); "
       "return null;",
       Json::array({filter}));
    EXPECT_EQ(drawn(), ids) << filter;
  }
}

}  // namespace

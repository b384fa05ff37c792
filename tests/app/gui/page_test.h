// What every test of the product's page in the real program's window needs:
// a sandboxed home, the program's data folder in it, a driver started on
// first use (so a test can set the environment the program starts with) and
// a start that waits for the page's own start-up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/sandbox.h"
#include "webdriver.h"

namespace guitest {

class PageTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return box_.path("home/.local/share") / KQZ_APP_ID; }

  // Writes a file of the data folder (such as jobs.json) before the start.
  void write_data(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(data_dir());
    box_.write(std::filesystem::relative(data_dir() / name, box_.path("")).string(), content);
  }
  void seed_jobs(const Json& jobs) { write_data("jobs.json", jobs.dump()); }

  WebDriver& wd() {
    if (!driver_) driver_.emplace();
    return *driver_;
  }

  // Starts the program and waits until the page has drawn what get_state
  // answered (the version button is drawn right after the list).
  void start_program() {
    wd().start_session(KQZ_PROGRAM, {});
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return js("return document.getElementById('sideVerText').textContent") != "v…"; },
        std::chrono::seconds(30)));
  }

  Json js(const std::string& script, const Json& args = Json::array()) {
    return wd().execute(script, args);
  }

  bool eventually(const std::function<bool()>& pred,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return testsupport::wait_for(pred, deadline);
  }

  // Clicks the download-list card's action button with that title.
  void act(const std::string& id, const std::string& title) {
    Json done = js(R"(
      const c = document.querySelector('#list .card[data-id="' + arguments[0] + '"]');
      const b = c && Array.from(c.querySelectorAll('.card-actions button'))
                        .find((x) => x.title === arguments[1]);
      if (!b) return false;
      b.click();
      return true;)",
                   Json::array({id, title}));
    ASSERT_EQ(done, true) << id << " has no button " << title;
  }

  testsupport::Sandbox box_{true};

 private:
  std::optional<WebDriver> driver_;
};

}  // namespace guitest

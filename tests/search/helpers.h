/*
 * Shared ground for the search tests: fixture loading, small conversions for comparing results,
 * site addresses that lead to a local server or to a closed port, and two fixtures. WithCurl
 * brackets each test with libcurl's global setup and cleanup. WithEngine adds an engine whose
 * yt-dlp is a script in the sandbox, so a test writes the script, runs a search, and compares
 * runs() with head() plus its own arguments.
 */
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "search/search.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/json.h"

namespace searchtest {

namespace json = util::json;

// The folder comes from a macro that must be defined as a string literal when the tests are
// compiled.
inline std::string fixture(const std::string& name) {
  return testsupport::read_all(std::string(KQZ_SEARCH_FIXTURES) + "/" + name);
}

inline json::Value fixture_json(const std::string& name) {
  auto v = json::parse(fixture(name));
  EXPECT_TRUE(v.ok()) << name << ": " << v.error();
  // EXPECT does not stop the test; a default Value is returned so that the caller's own checks go
  // on without reading a failed result.
  return v ? *v : json::Value();
}

inline json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error();
  return v ? *v : json::Value();
}

inline std::string item_json(const search::SearchItem& item) {
  json::Writer w;
  search::write_item(w, item);
  return w.take();
}

inline std::vector<std::string> ids(const std::vector<search::SearchItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i.id);
  return out;
}

// Every site on one loopback server.
inline search::Sites sites_on(const testsupport::FixtureServer& server) {
  return {server.base(), server.base(), server.base()};
}

// Nothing listens on port 1 of the loopback address: connections fail at once.
inline search::Sites closed_sites() {
  return {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"};
}

inline const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0.0.0 Safari/537.36";

class WithCurl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};

// A real engine over a sandbox whose tools folder holds a fake yt-dlp.
class WithEngine : public WithCurl {
 protected:
  void SetUp() override {
    // A derived fixture must call this itself, and first: the engine is created on top of an
    // initialised libcurl.
    WithCurl::SetUp();
    engine::Settings s;
    s.downloadDir = sandbox.path("dl").string();
    engine_ = engine::Engine::create(shell, bin, data, s, data / "settings.json");
  }
  void TearDown() override {
    // Stops the engine while libcurl is still initialised; the reverse order would pull the
    // library from under running work.
    engine_->shutdown();
    WithCurl::TearDown();
  }

  // A fake yt-dlp that prints `out` (one line) on standard output and then
  // runs the further script lines.
  void ytdlp_prints(const std::string& out, const std::string& more = "") {
    // Only `out` is escaped, so JSON with quotes arrives unchanged; `more` is inserted as script
    // lines and is interpreted.
    testsupport::install_fake_ytdlp(bin,
                                    "out " + testsupport::script_escape(out, false) + "\n" + more);
  }
  void ytdlp_script(const std::string& script) { testsupport::install_fake_ytdlp(bin, script); }
  std::vector<std::vector<std::string>> runs() const {
    return testsupport::fake_tool_runs(bin, "yt-dlp");
  }
  // The fixed head of every search command line.
  std::vector<std::string> head() const {
    // Order matters, as tests compare whole argument lists. The cache folder differs for each
    // sandbox, so the list is built on demand.
    return {"--ignore-config", "--encoding", "utf-8",       "--no-warnings",
            "--flat-playlist", "-J",         "--cache-dir", (data / "cache").string()};
  }

  // Declaration order is initialisation order: data is derived from sandbox and bin from data, so
  // moving one of them up would read a member that is not yet constructed.
  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::filesystem::path data = sandbox.path("data");
  std::filesystem::path bin = data / "bin";
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace searchtest

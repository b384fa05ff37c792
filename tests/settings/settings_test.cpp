/*
 * Checks how the settings are written, read back, corrected and protected on disk. Loading has two
 * outcomes for a bad file or value: a value out of range is corrected, while a breach of the
 * format discards the whole file in favour of the defaults. Loading leaves the file untouched, and
 * the next save keeps an unreadable one under a .bad name before replacing it. Tests that use
 * files work in a sandbox folder, and the default download folder is passed in by the caller.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/sandbox.h"

using settings::Settings;
namespace fs = std::filesystem;

namespace {

// The exact text of a saved file: 22 fields, an indent of two spaces and no newline at the end.
// The order is not alphabetical, and it is also the order of the positional array form.
const char* kDefaultsPretty =
    "{\n"
    "  \"downloadDir\": \"/home/u/Downloads/ZORV Video Downloader\",\n"
    "  \"maxConcurrent\": 3,\n"
    "  \"defaultQuality\": \"1080\",\n"
    "  \"defaultKind\": \"video\",\n"
    "  \"videoFormat\": \"mp4\",\n"
    "  \"audioFormat\": \"mp3\",\n"
    "  \"preferH264\": true,\n"
    "  \"turbo\": true,\n"
    "  \"connections\": 16,\n"
    "  \"embedSubs\": false,\n"
    "  \"subLangs\": \"en.*,hi,ur\",\n"
    "  \"cookiesBrowser\": \"\",\n"
    "  \"closeToTray\": true,\n"
    "  \"watchClipboard\": true,\n"
    "  \"quickAdd\": false,\n"
    "  \"speedLimitKb\": 0,\n"
    "  \"autostartInitialized\": false,\n"
    "  \"extPrompted\": false,\n"
    "  \"lastVersion\": \"\",\n"
    "  \"autoFolders\": true,\n"
    "  \"scheduleTime\": \"02:00\",\n"
    "  \"afterDone\": \"\"\n"
    "}";

const fs::path kDefaultDir = "/home/u/Downloads/ZORV Video Downloader";

}  // namespace

TEST(Settings, SaveWritesExactPrettyTextAndLoadsBack) {
  testsupport::Sandbox sb;
  fs::path file = sb.path("a/b/settings.json");
  Settings s;
  // A default Settings has an empty download folder, so the folder is filled in here to match the
  // expected text.
  s.downloadDir = kDefaultDir.string();
  ASSERT_TRUE(Settings::save(s, file).ok());
  EXPECT_EQ(testsupport::read_all(file), kDefaultsPretty);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(sb.path("a/b/settings.json.tmp")));
  // The fallback folder differs from the saved one, so it would show if the load had not used the
  // file.
  EXPECT_EQ(Settings::load(file, "/elsewhere"), s);

  Settings odd = s;
  odd.subLangs = "de";
  // A quote, a backslash and a newline must all survive escaping. The speed limit below is the
  // largest 32-bit value.
  odd.lastVersion = "q\"uote\\\n";
  odd.speedLimitKb = 4294967295u;
  ASSERT_TRUE(Settings::save(odd, file).ok());
  EXPECT_EQ(Settings::load(file, "/elsewhere"), odd);
}

TEST(Settings, CompactAndValueForms) {
  Settings s;
  std::string compact = settings::to_compact(s);
  // This works because no default value contains a space or a line break itself.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(compact.substr(0, 35), "{\"downloadDir\":\"\",\"maxConcurrent\":3");
  auto v = settings::to_value(s);
  // One key for each of the 22 fields in the saved text; a new setting changes this number as well
  // as the pretty text.
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v.begin().key(), "afterDone");  // byte order of the names
  auto back = settings::read_settings(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// Missing fields keep their defaults and unknown ones are ignored, whatever they hold. An array
// fills the fields by position and may stop early. A blank folder is replaced by the fallback, but
// " /x " is kept with its spaces. maxConcurrent is pulled into 1 to 8: 0 becomes 1, and
// 4294967295, which still fits in 32 bits, becomes 8.
TEST(Settings, ValidFilesLoad) {
  struct Case {
    const char* text;
    std::function<void(Settings&)> expect;
  };
  std::vector<Case> cases = {
      {"{}", [](Settings&) {}},
      {" \n{\"maxConcurrent\": 6, \"unknown\": [1, {\"x\": null}]}\r\n",
       [](Settings& s) { s.maxConcurrent = 6; }},
      {"[\"/x\", 5, \"720\"]",
       [](Settings& s) {
         s.downloadDir = "/x";
         s.maxConcurrent = 5;
         s.defaultQuality = "720";
       }},
      {"{\"downloadDir\": \"   \"}", [](Settings&) {}},
      {"{\"downloadDir\": \" /x \"}", [](Settings& s) { s.downloadDir = " /x "; }},
      {"{\"maxConcurrent\": 0}", [](Settings& s) { s.maxConcurrent = 1; }},
      {"{\"maxConcurrent\": 8}", [](Settings& s) { s.maxConcurrent = 8; }},
      {"{\"maxConcurrent\": 4294967295}", [](Settings& s) { s.maxConcurrent = 8; }},
  };
  testsupport::Sandbox sb;
  for (const auto& c : cases) {
    fs::path file = sb.write("settings.json", c.text);
    Settings want;
    want.downloadDir = kDefaultDir.string();
    c.expect(want);
    EXPECT_EQ(Settings::load(file, kDefaultDir), want) << c.text;
  }
}

// One breach discards the whole file, so the valid maxConcurrent of 5 is lost and the default 3
// comes back. Numbers must be written as plain unsigned integers of 32 bits: 8.0, -0, -1 and
// 4294967296 are all refused. A null or a wrong type in a known field, a repeated key, text after
// the end, a byte order mark and invalid UTF-8 count as breaches too. The long array has 23 values
// for 22 fields.
TEST(Settings, BreachGivesWholeDefaultsLeavesFileAndNextSaveKeepsItAsBad) {
  const char* breaches[] = {
      "{\"maxConcurrent\": 5, \"title\": null, \"turbo\": null}",
      "{\"maxConcurrent\": 5, \"connections\": 8.0}",
      "{\"maxConcurrent\": 5, \"speedLimitKb\": -0}",
      "{\"maxConcurrent\": -1}",
      "{\"maxConcurrent\": 4294967296}",
      "{\"maxConcurrent\": 5, \"scheduleTime\": 930}",
      "{\"maxConcurrent\": 5, \"maxConcurrent\": 5}",
      "{\"maxConcurrent\": 5} x",
      "\xEF\xBB\xBF{\"maxConcurrent\": 5}",
      "[\"/x\", 5, \"720\", \"video\", \"mp4\", \"mp3\", true, true, 16, false, \"en\", \"\", "
      "true, true, false, 0, false, false, \"\", true, \"02:00\", \"\", 1]",
      "\"text\"",
      "null",
      "{\"downloadDir\": \"\xFF\"}",
  };
  for (const char* text : breaches) {
    // A new sandbox for each text, so a .bad file from an earlier round cannot satisfy the checks.
    testsupport::Sandbox sb;
    fs::path file = sb.write("settings.json", text);
    Settings want;
    want.downloadDir = kDefaultDir.string();
    EXPECT_EQ(Settings::load(file, kDefaultDir), want) << text;
    EXPECT_EQ(testsupport::read_all(file), text);
    // Loading alone must not set the file aside; that is left to the save below.
    EXPECT_FALSE(fs::exists(sb.path("settings.json.bad")));
    ASSERT_TRUE(Settings::save(want, file).ok());
    EXPECT_EQ(testsupport::read_all(sb.path("settings.json.bad")), text);
    EXPECT_EQ(Settings::load(file, "/other"), want);
  }
}

// The .bad copy is kept for unreadable files alone, so an ordinary overwrite leaves nothing
// behind.
TEST(Settings, GoodFileIsNotKeptAsBad) {
  testsupport::Sandbox sb;
  fs::path file = sb.write("settings.json", "{}");
  ASSERT_TRUE(Settings::save(Settings{}, file).ok());
  EXPECT_FALSE(fs::exists(sb.path("settings.json.bad")));
}

// A path on Linux may hold bytes that are not UTF-8, while the setting is text. The byte FF
// becomes U+FFFD, which is EF BF BD in UTF-8. Loading a missing file does not create it.
TEST(Settings, LoadMissingFileAndLossyDefaultFolder) {
  testsupport::Sandbox sb;
  Settings s = Settings::load(sb.path("none.json"), fs::path("/d/\xFFx"));
  EXPECT_EQ(s.downloadDir, "/d/\xEF\xBF\xBDx");
  EXPECT_FALSE(fs::exists(sb.path("none.json")));
}

// Choices are matched exactly, so "MKV" and "Chrome" fall back to the default. In subLangs
// unwanted characters are removed first and the rest is cut to 80: 20 spaces and 90 letters leave
// 80 letters, where cutting first would leave 60. If nothing remains, the default returns. A time
// needs two characters on each side of the colon and values up to 23 and 59; "+1:+5" reads as 1
// and 5 and stays as written.
TEST(Settings, SanitizeTable) {
  // Both functions start from default settings, so an empty want means that the value goes back to
  // its default. The blank folder stays blank here, because the fallback folder is known to load
  // and not to sanitize.
  struct Case {
    std::function<void(Settings&)> set;
    std::function<void(Settings&)> want;
  };
  std::vector<Case> cases = {
      {[](Settings& s) { s.connections = 12; }, [](Settings& s) { s.connections = 16; }},
      {[](Settings& s) { s.connections = 4; }, [](Settings& s) { s.connections = 4; }},
      {[](Settings& s) { s.defaultQuality = "4K"; }, [](Settings&) {}},
      {[](Settings& s) { s.defaultQuality = "best"; },
       [](Settings& s) { s.defaultQuality = "best"; }},
      {[](Settings& s) { s.audioFormat = "flac"; }, [](Settings&) {}},
      {[](Settings& s) { s.videoFormat = "MKV"; }, [](Settings&) {}},
      {[](Settings& s) { s.videoFormat = " mp4"; }, [](Settings&) {}},
      {[](Settings& s) { s.defaultKind = "audio"; }, [](Settings& s) { s.defaultKind = "audio"; }},
      {[](Settings& s) { s.cookiesBrowser = "Chrome"; }, [](Settings&) {}},
      {[](Settings& s) { s.cookiesBrowser = "brave"; },
       [](Settings& s) { s.cookiesBrowser = "brave"; }},
      {[](Settings& s) { s.afterDone = "Sleep"; }, [](Settings&) {}},
      {[](Settings& s) { s.afterDone = "shutdown"; },
       [](Settings& s) { s.afterDone = "shutdown"; }},
      {[](Settings& s) { s.subLangs = "en, de-DE; fr"; },
       [](Settings& s) { s.subLangs = "en,de-DEfr"; }},
      {[](Settings& s) { s.subLangs = std::string(100, 'a'); },
       [](Settings& s) { s.subLangs = std::string(80, 'a'); }},
      {[](Settings& s) { s.subLangs = std::string(20, ' ') + std::string(90, 'b'); },
       [](Settings& s) { s.subLangs = std::string(80, 'b'); }},
      {[](Settings& s) { s.subLangs = "\xC3\xA9\xC3\xA8"; },
       [](Settings& s) { s.subLangs = "en.*"; }},
      {[](Settings& s) { s.scheduleTime = "+1:+5"; },
       [](Settings& s) { s.scheduleTime = "+1:+5"; }},
      {[](Settings& s) { s.scheduleTime = "00:00"; },
       [](Settings& s) { s.scheduleTime = "00:00"; }},
      {[](Settings& s) { s.scheduleTime = "23:59"; },
       [](Settings& s) { s.scheduleTime = "23:59"; }},
      {[](Settings& s) { s.scheduleTime = "24:00"; }, [](Settings&) {}},
      {[](Settings& s) { s.scheduleTime = "9:30"; }, [](Settings&) {}},
      {[](Settings& s) { s.scheduleTime = "09:60"; }, [](Settings&) {}},
      {[](Settings& s) { s.scheduleTime = "09-30"; }, [](Settings&) {}},
      {[](Settings& s) { s.scheduleTime = "09:30 "; }, [](Settings&) {}},
      {[](Settings& s) { s.scheduleTime = "\xC3\xA9:30"; }, [](Settings&) {}},
      {[](Settings& s) { s.maxConcurrent = 0; }, [](Settings& s) { s.maxConcurrent = 1; }},
      {[](Settings& s) { s.maxConcurrent = 9; }, [](Settings& s) { s.maxConcurrent = 8; }},
      {[](Settings& s) { s.downloadDir = "  "; }, [](Settings& s) { s.downloadDir = "  "; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Settings s, want;
    cases[i].set(s);
    cases[i].want(want);
    Settings::sanitize(s);
    EXPECT_EQ(s, want) << "case " << i;
    // Sanitizing its own result must change nothing, or settings would drift with repeated loads
    // and saves.
    Settings again = s;
    Settings::sanitize(again);
    EXPECT_EQ(again, s) << "idempotent, case " << i;
  }
}

// Eight threads save to one path 20 times each. Every writer uses its own letter, 5000 times over,
// so a file that parses and has the full length was written whole.
TEST(Settings, ConcurrentSavesLeaveOneWholeFile) {
  testsupport::Sandbox sb;
  fs::path file = sb.path("settings.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied into the thread, because the loop goes on changing the original. The file path
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      Settings s;
      s.lastVersion = std::string(5000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Settings::save(s, file).ok());
    });
  }
  for (auto& th : threads)
    th.join();
  auto r = settings::read_settings(std::string_view(testsupport::read_all(file)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lastVersion.size(), 5000u);
  // A save that met a half-written file would have set it aside as bad, so this also covers the
  // moments between the saves.
  EXPECT_FALSE(fs::exists(sb.path("settings.json.bad")));
}

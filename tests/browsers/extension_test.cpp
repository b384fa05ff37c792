/*
 * Checks how an extension folder is recognised and copied from the resource folder into the data
 * folder, and how store links are read from a JSON document, picked per browser and fetched over
 * HTTPS. The folder tests lay out a source tree in a sandbox, run the install and look at the
 * files that result. The link tests are tables over calls that need neither disk nor network. The
 * fetch tests talk to a local HTTPS server and hand its certificate file to the client, so a
 * missing certificate file can be tested as a failure too.
 */
#include "browsers/extension.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using testsupport::Sandbox;

// The sandbox has to stay the first member: members are initialised in declaration order, and both
// paths are computed from it.
struct Folders {
  Sandbox box;
  fs::path res = box.path("res");
  fs::path data = box.path("data");
  void source(const std::string& rel, const std::string& text) {
    box.write("res/extension/" + rel, text);
  }
};

TEST(ExtensionFolder, NeedsManifestAndBackgroundScript) {
  Folders f;
  f.source("manifest.json", "{}");
  EXPECT_FALSE(browsers::is_extension_dir(f.res / "extension"));
  f.source("background.js", "");
  // An empty script is enough, so the check is about the file being there and not about its
  // content.
  EXPECT_TRUE(browsers::is_extension_dir(f.res / "extension"));
}

TEST(ExtensionFolder, InstallCopiesChangedFilesAndKeepsExtraOnes) {
  Folders f;
  f.source("manifest.json", "{\"v\":1}");
  f.source("background.js", "one");
  f.source("icons/16.png", "png");
  browsers::install_extension(f.res, f.data);
  EXPECT_EQ(f.box.read("data/extension/icons/16.png"), "png");
  EXPECT_TRUE(browsers::same_tree(f.res / "extension", f.data / "extension"));
  auto path = browsers::extension_path(f.data);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (f.data / "extension").string());

  // A changed source file is copied at the next start; a file removed from
  // the source stays in the copy.
  f.source("background.js", "two");
  fs::remove(f.res / "extension/icons/16.png");
  EXPECT_FALSE(browsers::same_tree(f.res / "extension", f.data / "extension"));
  // "one" and "two" are both three bytes long, so an install that compared sizes alone would leave
  // the old script in place.
  browsers::install_extension(f.res, f.data);
  EXPECT_EQ(f.box.read("data/extension/background.js"), "two");
  EXPECT_EQ(f.box.read("data/extension/icons/16.png"), "png");
}

TEST(ExtensionFolder, SymlinkInTheCopyIsReplacedNotWrittenThrough) {
  Folders f;
  f.source("manifest.json", "{}");
  f.source("background.js", "new");
  f.box.write("outside.txt", "keep");
  fs::create_directories(f.data / "extension");
  // Opening this path for writing would follow the link and put "new" into outside.txt. The
  // install therefore has to remove the link or rename a new file over it.
  fs::create_symlink(f.box.path("outside.txt"), f.data / "extension/background.js");
  browsers::install_extension(f.res, f.data);
  EXPECT_EQ(f.box.read("outside.txt"), "keep");
  // Reading the text back is not enough, since that would also succeed through a link; is_symlink
  // looks at the entry itself.
  EXPECT_FALSE(fs::is_symlink(f.data / "extension/background.js"));
  EXPECT_EQ(f.box.read("data/extension/background.js"), "new");
}

TEST(ExtensionFolder, NothingUsableMeansNoPath) {
  Folders f;
  browsers::install_extension(std::nullopt, f.data);
  EXPECT_FALSE(browsers::extension_path(f.data));
  f.source("manifest.json", "{}");  // a placeholder is no extension folder
  browsers::install_extension(f.res, f.data);
  // The source lacks background.js, so nothing is created, not even an empty folder.
  EXPECT_FALSE(fs::exists(f.data / "extension"));
  // A copy lacking its script does not count either.
  f.box.write("data/extension/manifest.json", "{}");
  EXPECT_FALSE(browsers::extension_path(f.data));
}

TEST(ExtensionFolder, CopyReportsTheFirstError) {
  Folders f;
  f.source("manifest.json", "{}");
  // A regular file named "data" makes it impossible to create data/extension below it, which
  // forces the error on the target side; the second call forces it on the source side.
  f.box.write("data", "a file where the folder should be");
  EXPECT_FALSE(browsers::copy_dir_all(f.res / "extension", f.data / "extension").ok());
  EXPECT_FALSE(browsers::copy_dir_all(f.box.path("nothing"), f.box.path("out")).ok());
}

TEST(StoreLinks, OnlyHttpsTextsOfTheStoresObject) {
  struct Case {
    const char* doc;
    // nullopt means there is no "stores" object at all, while an empty map means the object is
    // there but holds no usable link.
    std::optional<browsers::StoreMap> want;
  };
  // Bad entries are dropped one by one without spoiling the rest: in the second case an http link,
  // a number and an upper-case scheme go, and "x" stays.
  const Case cases[] = {
      {R"({"stores":{"chrome":"https://c","edge":"https://e"},"other":1})",
       browsers::StoreMap{{"chrome", "https://c"}, {"edge", "https://e"}}},
      {R"({"stores":{"chrome":"http://c","edge":5,"opera":"HTTPS://o","x":"https://x"}})",
       browsers::StoreMap{{"x", "https://x"}}},
      {R"({"stores":{}})", browsers::StoreMap{}},
      {R"({"stores":[]})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(browsers::parse_stores(*doc), c.want) << c.doc;
  }
}

TEST(StoreLinks, EdgeFallsBackToChromeAndOthersUseChrome) {
  const browsers::StoreMap both{{"chrome", "https://c"}, {"edge", "https://e"}};
  const browsers::StoreMap chrome_only{{"chrome", "https://c"}};
  const browsers::StoreMap edge_only{{"edge", "https://e"}};
  EXPECT_EQ(browsers::store_for("edge", both), "https://e");
  EXPECT_EQ(browsers::store_for("edge", chrome_only), "https://c");
  for (const char* id : {"chrome", "brave", "opera", "operagx", "vivaldi", "chromium"}) {
    EXPECT_EQ(browsers::store_for(id, both), "https://c") << id;
    // The fallback runs one way: edge may take the chrome link, but an edge link serves no other
    // browser.
    EXPECT_EQ(browsers::store_for(id, edge_only), std::nullopt) << id;
  }
}

class StoreFetch : public ::testing::Test {
 protected:
  // The server member is built before SetUp runs. A failed ASSERT here keeps the test body from
  // running without an initialised curl.
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  testsupport::FixtureServer server{testsupport::FixtureServer::Scheme::https};
};

TEST_F(StoreFetch, ReadsTheDocumentWhateverTheStatus) {
  server.answer("/downloads/info.json", 404, R"({"stores":{"chrome":"https://store/c"}})");
  // The caller passes just the server's base address; fetch_stores adds /downloads/info.json
  // itself.
  auto map = browsers::fetch_stores(server.base(), server.ca_file(), nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("chrome"), "https://store/c");
}

TEST_F(StoreFetch, FailuresGiveNone) {
  server.answer("/downloads/info.json", 200, "not json");
  EXPECT_FALSE(browsers::fetch_stores(server.base(), server.ca_file(), nullptr));
  // Untrusted certificate.
  EXPECT_FALSE(browsers::fetch_stores(server.base(), "", nullptr));
  // A server that never answers is given up after the time limit.
  testsupport::Route slow;
  slow.stream_size = 100;
  slow.stall_after = 0;
  server.route("/downloads/info.json", slow);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(browsers::fetch_stores(server.base(), server.ca_file(), nullptr,
                                      std::chrono::milliseconds(300)));
  // Five seconds is loose against the 300 ms limit, so a slow machine still passes while an
  // unlimited wait does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace

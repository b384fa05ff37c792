/*
 * Checks how the tools manifest is read and how its entries are judged, using JSON text built in
 * place and no network. Strict parsing comes first: one bad field must reject the whole document.
 * The tests then cover the rules that decide whether an entry suits this machine and whether its
 * recorded version and files make an installation unnecessary; the last test runs these together
 * through select_entries. The manifest address is checked separately, and one of those tests
 * changes a process-wide environment variable and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/sandbox.h"
#include "tools/manifest.h"

namespace {

namespace fs = std::filesystem;
using tools::OsVersion;

// Both arguments are pasted in as raw JSON. `extra` follows the files list, so it must bring its
// own leading comma, and `size` is text so that a case can pass -1, 1.5, null or a quoted number.
std::string entry(const std::string& extra = "", const std::string& size = "10") {
  return R"({"id":"ffmpeg","version":"6.0","url":"https://h/f.zip","sha256":"ab","size":)" + size +
         R"(,"files":["ffmpeg","ffprobe"])" + extra + "}";
}
// Adds no separators: a caller with several entries writes the commas between them.
std::string doc(const std::string& entries) {
  return R"({"tools":[)" + entries + "]}";
}

TEST(Manifest, ReadsAllFieldsInOrder) {
  // The trailing "extra" key is one the reader does not know, and the entry must still be
  // accepted.
  auto m = tools::parse_manifest(doc(entry(
      R"(,"name":"FFmpeg","kind":"dir","dir":"ff","arch":"x86_64","min_os":"2.31","max_os":"3.0","extra":[1])")));
  ASSERT_TRUE(m) << m.error();
  // Fatal on purpose, since tools[0] below would be out of range on an empty list.
  ASSERT_EQ(m->tools.size(), 1u);
  const auto& e = m->tools[0];
  EXPECT_EQ(e.id, "ffmpeg");
  EXPECT_EQ(e.name, "FFmpeg");
  EXPECT_EQ(e.version, "6.0");
  EXPECT_EQ(e.url, "https://h/f.zip");
  EXPECT_EQ(e.sha256, "ab");
  EXPECT_EQ(e.size, 10u);
  EXPECT_EQ(e.files, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(e.kind, "dir");
  EXPECT_EQ(e.dir, "ff");
  EXPECT_EQ(e.arch, "x86_64");
  EXPECT_EQ(e.min_os, "2.31");
  EXPECT_EQ(e.max_os, "3.0");
  // The folder name joins `dir` and the version with a hyphen, so "ff" and "6.0" give "ff-6.0".
  EXPECT_EQ(e.folder_name(), "ff-6.0");

  // An optional field set to null reads as if it were absent. The display name and the folder name
  // then both fall back to the id.
  auto nulls = tools::parse_manifest(
      doc(entry(R"(,"name":null,"kind":null,"dir":null,"arch":null,"min_os":null,"max_os":null)")));
  ASSERT_TRUE(nulls) << nulls.error();
  const auto& n = nulls->tools[0];
  EXPECT_FALSE(n.name || n.kind || n.dir || n.arch || n.min_os || n.max_os);
  EXPECT_EQ(n.display_name(), "ffmpeg");
  EXPECT_EQ(n.folder_name(), "ffmpeg-6.0");
  EXPECT_TRUE(tools::parse_manifest(R"({"tools":[],"other":1})"));
}

TEST(Manifest, StrictReadingRefusesTheWholeDocument) {
  // Each row breaks one thing. The last row puts a good entry before a bad one, to show that the
  // good one is not kept on its own. The size must be a plain whole number: 1e3 is refused
  // although its value is whole.
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no tools", "{}"},
      {"tools null", R"({"tools":null})"},
      {"duplicate key", R"({"tools":[],"tools":[]})"},
      {"duplicate entry key", doc(entry(R"(,"id":"x")"))},
      {"entry not an object", doc(entry() + ",3")},
      {"size -1", doc(entry("", "-1"))},
      {"size 1.5", doc(entry("", "1.5"))},
      {"size 1e3", doc(entry("", "1e3"))},
      {"size as text", doc(entry("", "\"5\""))},
      {"size null", doc(entry("", "null"))},
      {"size too large", doc(entry("", "18446744073709551616"))},
      {"no size", doc(R"({"id":"a","version":"1","url":"u","sha256":"s","files":[]})")},
      {"files not a list",
       doc(R"({"id":"a","version":"1","url":"u","sha256":"s","size":1,"files":"a"})")},
      {"file not text",
       doc(R"({"id":"a","version":"1","url":"u","sha256":"s","size":1,"files":[1]})")},
      {"name a number", doc(entry(R"(,"name":5)"))},
      {"arch a list", doc(entry(R"(,"arch":[])"))},
      {"second entry bad", doc(entry() + "," + entry("", "\"x\""))},
  };
  for (const auto& [what, text] : bad) {
    EXPECT_FALSE(tools::parse_manifest(text)) << what;
  }
  // 2^64 - 1 is the largest value a 64-bit size can hold and must pass; the table above has the
  // next number, which must fail instead of wrapping to 0.
  EXPECT_TRUE(tools::parse_manifest(doc(entry("", "18446744073709551615"))));
}

TEST(Manifest, PathFieldsMustBeSafe) {
  auto with = [](const std::string& id, const std::string& version, const std::string& files,
                 const std::string& extra = "") {
    return doc(R"({"id":")" + id + R"(","version":")" + version +
               R"(","url":"u","sha256":"s","size":1,"files":)" + files + extra + "}");
  };
  // What a file name may contain depends on the kind. A single-file tool takes bare names, so
  // "x/ffmpeg" fails, while a "dir" tool may name files in subfolders as long as each part is a
  // real name: no leading or trailing slash, no empty part, no "." or "..".
  const std::pair<const char*, std::string> bad[] = {
      {"id ..", with("..", "1", "[]")},
      {"id .", with(".", "1", "[]")},
      {"id empty", with("", "1", "[]")},
      {"id with slash", with("a/b", "1", "[]")},
      {"id with NUL", with("a\\u0000b", "1", "[]")},
      {"version climbs", with("a", "../../x", "[]")},
      {"dir climbs", with("a", "1", "[]", R"(,"kind":"dir","dir":"..")")},
      {"single file with a folder", with("a", "1", R"(["x/ffmpeg"])")},
      {"single file ..", with("a", "1", R"([".."])")},
      {"dir file absolute", with("a", "1", R"(["/etc/passwd"])", R"(,"kind":"dir")")},
      {"dir file climbs", with("a", "1", R"(["b/../../x"])", R"(,"kind":"dir")")},
      {"dir file empty part", with("a", "1", R"(["b//x"])", R"(,"kind":"dir")")},
      {"dir file dot part", with("a", "1", R"(["./x"])", R"(,"kind":"dir")")},
      {"dir file trailing slash", with("a", "1", R"(["x/"])", R"(,"kind":"dir")")},
  };
  for (const auto& [what, text] : bad) {
    auto m = tools::parse_manifest(text);
    EXPECT_FALSE(m) << what;
  }
  // The accepted side of the same rules: a subfolder is fine for a "dir" tool, and dots inside a
  // version are not a climb.
  EXPECT_TRUE(
      tools::parse_manifest(with("yt-dlp", "2024.01.01", R"(["bin/yt-dlp"])", R"(,"kind":"dir")")));
  // Colon, plus and hyphen are allowed in a version, as distribution package versions use them.
  EXPECT_TRUE(tools::parse_manifest(with("ffmpeg", "7:5.1-0+deb12u1", R"(["ffmpeg"])")));
}

TEST(Manifest, ParseOsVersion) {
  // Only the first two parts count, and a part that is not a plain number becomes 0 without
  // spoiling the other. So "4294967296.7", whose first part is one too big for 32 bits, gives 0
  // and 7. White space is dropped around the whole text but not inside it: "2. 36" gives 2 and 0.
  const std::pair<const char*, OsVersion> cases[] = {
      {"14.5.1", {14, 5}},
      {"15", {15, 0}},
      {" 14.5\n", {14, 5}},
      {"14.x", {14, 0}},
      {"", {0, 0}},
      {"2.36", {2, 36}},
      {"4294967296.7", {0, 7}},
      {"4294967295.1", {4294967295u, 1}},
      {"+2.36", {0, 36}},
      {"2. 36", {2, 0}},
      {"-1.2", {0, 2}},
      {".5", {0, 5}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(tools::parse_os_version(text), want) << text;
}

TEST(Manifest, EntryApplies) {
  using O = std::optional<std::string>;
  struct Case {
    O arch, min_os, max_os;
    OsVersion machine;
    bool want;
  };
  const O none;
  // The lower bound is inclusive and the upper one exclusive: 14.5 passes a minimum of 14.5 but
  // fails a maximum of 14.5. An unreadable minimum counts as 0.0 and so excludes nothing. A
  // machine version of 0.0 means unknown and switches both bounds off, which is why 99.0 to 1.0
  // still applies there; the architecture is checked even then.
  const Case cases[] = {
      {none, O("14.5"), none, {14, 5}, true},    {none, none, O("14.5"), {14, 5}, false},
      {none, none, O("15"), {14, 5}, true},      {none, O("14.6"), none, {14, 5}, false},
      {none, O("13"), O("14.6"), {14, 5}, true}, {none, O("bad"), none, {14, 5}, true},
      {none, none, O(""), {14, 5}, false},       {none, none, O(""), {0, 0}, true},
      {none, O("99.0"), O("1.0"), {0, 0}, true}, {O("x86_64"), none, none, {14, 5}, true},
      {O("arm64"), none, none, {14, 5}, false},  {O("arm64"), none, none, {0, 0}, false},
  };
  for (const auto& c : cases) {
    // The machine's version and architecture are passed in, so the results do not depend on the
    // host running the test.
    EXPECT_EQ(tools::entry_applies(c.arch, c.min_os, c.max_os, c.machine, "x86_64"), c.want)
        << c.arch.value_or("-") << " " << c.min_os.value_or("-") << " " << c.max_os.value_or("-");
  }
}

TEST(Manifest, EntryAppliesOnThisMachine) {
  const OsVersion here = tools::os_version();
  EXPECT_EQ(here, tools::parse_os_version(platform::libc_version()));
  // With 0.0 the bounds would be ignored and the two refusals below could not hold.
  EXPECT_NE(here, (OsVersion{0, 0}));
  const std::string v = std::to_string(here.first) + "." + std::to_string(here.second);
  // One minor step up, so that `v` to `next` is the narrowest range that still contains this
  // machine.
  const std::string next = std::to_string(here.first) + "." + std::to_string(here.second + 1);
  EXPECT_TRUE(tools::entry_applies(std::nullopt, v, next));
  EXPECT_FALSE(tools::entry_applies(std::nullopt, next, std::nullopt));
  EXPECT_FALSE(tools::entry_applies(std::nullopt, std::nullopt, v));
}

TEST(Manifest, ArchValues) {
  const std::string here(tools::machine_arch());
  EXPECT_TRUE(here == "x86_64" || here == "aarch64") << here;
  // The comparison is exact: "arm64" does not stand for "aarch64", and a different case or a
  // trailing space is a mismatch.
  for (const char* arch : {"x86_64", "aarch64", "arm64", "X86_64", "", "x86_64 "}) {
    EXPECT_EQ(tools::entry_applies(std::string(arch), std::nullopt, std::nullopt), here == arch)
        << arch;
  }
  EXPECT_TRUE(tools::entry_applies(std::nullopt, std::nullopt, std::nullopt));
}

TEST(Manifest, ManifestUrls) {
  const std::string base = "https://updates.example";
  const std::string builtin = "https://updates.example/tools/manifest-linux.json";
  using O = std::optional<std::string>;
  const std::pair<O, std::string> cases[] = {
      {std::nullopt, builtin},
      {O("https://mirror.example/m.json"), "https://mirror.example/m.json"},
      {O("http://127.0.0.1:8123/tools/m.json"), "http://127.0.0.1:8123/tools/m.json"},
      {O("http://localhost:9/m.json"), "http://localhost:9/m.json"},
      {O("http://localhost"), "http://localhost"},
      {O("HTTP://127.0.0.1:8123/TOOLS/M.JSON"), builtin},
      {O("http://localhost.evil.example/"), builtin},
      {O("http://127.0.0.1.evil.example/"), builtin},
      {O("http://localhost@evil.example/"), builtin},
      {O("http://127.0.0.1:80@evil.example/"), builtin},
      {O("https://user:pw@mirror.example/m.json"), builtin},
      {O("https://"), builtin},
      {O("https:///m.json"), builtin},
      {O("http://evil.example/m.json"), builtin},
      {O("ftp://127.0.0.1/m.json"), builtin},
      {O("http://localhost\\@evil.example/"), builtin},
      {O("http://127.0.0.1:99999/"), builtin},
      {O("https://mirror.example/\xff.json"), builtin},
      {O(""), builtin},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(tools::manifest_urls(base, env), std::vector<std::string>{want})
        << env.value_or("unset");
  }
  // A trailing slash on the base must not double the one before "tools".
  EXPECT_EQ(tools::manifest_urls("https://updates.example/", std::nullopt),
            std::vector<std::string>{builtin});
  EXPECT_EQ(tools::url_host("https://updates.example:8443/x"), "updates.example");
  EXPECT_EQ(tools::url_host("https://127.0.0.1:1"), "127.0.0.1");
}

TEST(Manifest, ManifestUrlsReadsTheEnvironment) {
  const char* old = std::getenv("KQZ_TOOLS_MANIFEST");
  // Copied before the first setenv, because the pointer from getenv may not stay valid once the
  // variable changes.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KQZ_TOOLS_MANIFEST", "http://127.0.0.1:5/m.json", 1);
  // Not fatal on purpose: an ASSERT would leave the test before the variable is restored.
  EXPECT_EQ(tools::manifest_urls("https://u.example"),
            std::vector<std::string>{"http://127.0.0.1:5/m.json"});
  ::setenv("KQZ_TOOLS_MANIFEST", "http://elsewhere.example/m.json", 1);
  EXPECT_EQ(tools::manifest_urls("https://u.example"),
            std::vector<std::string>{"https://u.example/tools/manifest-linux.json"});
  // Unset and set are restored differently, so later tests see the same state as before.
  if (saved) {
    ::setenv("KQZ_TOOLS_MANIFEST", saved->c_str(), 1);
  } else {
    ::unsetenv("KQZ_TOOLS_MANIFEST");
  }
}

TEST(Manifest, NeedsWork) {
  tools::ToolEntry single;
  single.id = "ffmpeg";
  single.version = "6.0";
  single.files = {"ffmpeg", "ffprobe"};
  tools::ToolEntry ytdlp;
  ytdlp.id = "yt-dlp";
  ytdlp.version = "2024.05.01";
  ytdlp.kind = "dir";
  ytdlp.files = {"yt-dlp", "lib/x.py"};
  tools::ToolEntry empty_dir = ytdlp;
  empty_dir.id = "lib";
  empty_dir.files = {};

  struct Case {
    const char* what;
    const tools::ToolEntry* entry;
    // For a "dir" tool the registry holds two keys: the id with the version, and the id plus
    // ".dir" with the folder that the files are looked up in.
    tools::Registry reg;
    std::vector<std::string> files;
    bool want;
  };
  // The plain tool needs work whenever the recorded version differs, even if it is newer. The
  // yt-dlp entry needs it only when the recorded one is lower: 2024.05 is below 2024.05.01, while
  // 2024.05.01.1 is above it. With no files listed, the two registry keys alone decide.
  const Case cases[] = {
      {"single, current", &single, {{"ffmpeg", "6.0"}}, {"ffmpeg", "ffprobe"}, false},
      {"single, a file missing", &single, {{"ffmpeg", "6.0"}}, {"ffmpeg"}, true},
      {"single, not recorded", &single, {}, {"ffmpeg", "ffprobe"}, true},
      {"single, newer recorded", &single, {{"ffmpeg", "7.0"}}, {"ffmpeg", "ffprobe"}, true},
      {"yt-dlp current",
       &ytdlp,
       {{"yt-dlp", "2024.05.01"}, {"yt-dlp.dir", "y"}},
       {"y/yt-dlp", "y/lib/x.py"},
       false},
      {"yt-dlp newer recorded",
       &ytdlp,
       {{"yt-dlp", "2024.06.01"}, {"yt-dlp.dir", "y"}},
       {"y/yt-dlp", "y/lib/x.py"},
       false},
      {"yt-dlp longer is higher",
       &ytdlp,
       {{"yt-dlp", "2024.05.01.1"}, {"yt-dlp.dir", "y"}},
       {"y/yt-dlp", "y/lib/x.py"},
       false},
      {"yt-dlp older recorded",
       &ytdlp,
       {{"yt-dlp", "2024.04.30"}, {"yt-dlp.dir", "y"}},
       {"y/yt-dlp", "y/lib/x.py"},
       true},
      {"yt-dlp prefix is lower",
       &ytdlp,
       {{"yt-dlp", "2024.05"}, {"yt-dlp.dir", "y"}},
       {"y/yt-dlp", "y/lib/x.py"},
       true},
      {"yt-dlp main file deleted",
       &ytdlp,
       {{"yt-dlp", "2024.05.01"}, {"yt-dlp.dir", "y"}},
       {"y/lib/x.py"},
       true},
      {"yt-dlp no folder key",
       &ytdlp,
       {{"yt-dlp", "2024.05.01"}},
       {"y/yt-dlp", "y/lib/x.py"},
       true},
      {"dir with no files, recorded",
       &empty_dir,
       {{"lib", "2024.05.01"}, {"lib.dir", "l"}},
       {},
       false},
      {"dir with no files, no folder key", &empty_dir, {{"lib", "2024.05.01"}}, {}, true},
  };
  for (const auto& c : cases) {
    // A fresh sandbox per row, so files from one case cannot satisfy the next.
    testsupport::Sandbox box;
    for (const auto& f : c.files)
      box.write("bin/" + f, "x");
    // Rows without files have written nothing, so the folder would not exist yet.
    fs::create_directories(box.path("bin"));
    EXPECT_EQ(tools::needs_work(*c.entry, c.reg, box.path("bin")), c.want) << c.what;
  }
}

TEST(Manifest, SelectionKeepsOrderAndDropsForeignEntries) {
  testsupport::Sandbox box;
  box.write("bin/tools.json", R"({"a":"1"})");
  box.write("bin/a", "x");
  // Of the four, "a" is recorded with its file present and "b" is for another architecture, so
  // both drop out. "c" and "d" are not in the registry; "d" lists no files, so the missing record
  // alone selects it.
  auto m = tools::parse_manifest(doc(
      R"({"id":"a","version":"1","url":"u","sha256":"s","size":1,"files":["a"]},)"
      R"({"id":"b","version":"1","url":"u","sha256":"s","size":1,"files":["b"],"arch":"sparc"},)"
      R"({"id":"c","version":"1","url":"u","sha256":"s","size":1,"files":["c"]},)"
      R"({"id":"d","version":"1","url":"u","sha256":"s","size":1,"files":[]})"));
  ASSERT_TRUE(m) << m.error();
  auto picked = tools::select_entries(*m, box.path("bin"));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id, "c");
  EXPECT_EQ(picked[1].id, "d");
}

}  // namespace

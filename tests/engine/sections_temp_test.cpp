/*
 * Pins down two engine helpers: the code that reads, rounds and prints a time section, and the
 * code that places and deletes per-job temporary files. The section tests are plain input and
 * output pairs. The temp tests build a real directory tree in a sandbox, call the removal
 * functions on it, then check both what vanished and what survived. Those tests depend on call
 * order, since later checks build on the folders that earlier removals left.
 */
#include <gtest/gtest.h>

#include "engine/sections.h"
#include "engine/temp.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

TEST(Sections, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> want;
  };
  std::vector<Case> cases = {
      {"10-20.5", std::pair{10.0, 20.5}},
      {" 0 - 0.3 ", std::pair{0.0, 0.3}},
      {"+1-3", std::pair{1.0, 3.0}},
      {"5-5.2", std::nullopt},
      {"20-10", std::nullopt},
      {"-5-10", std::nullopt},
      {"abc", std::nullopt},
      {"10", std::nullopt},
      {"0-inf", std::nullopt},
      {"nan-5", std::nullopt},
      {"1-2-3", std::nullopt},
      // Judged as stored (milliseconds): the stored text must read back.
      {"0-0.2004", std::nullopt},
      {"1.0004-2.9996", std::pair{1.0, 3.0}},
  };
  // 5-5.2 lasts 0.2 s and is refused while 0 - 0.3 passes, so the shortest accepted length lies
  // above 0.2 s.
  for (const auto& c : cases)
    EXPECT_EQ(engine::parse_section(c.text), c.want) << c.text;
}

TEST(Sections, LabelsAndStoredText) {
  EXPECT_EQ(engine::section_label(65.4, 130), "1m05s-2m10s");
  EXPECT_EQ(engine::section_label(3725, 3780), "1h02m05s-1h03m00s");
  // Labels round to whole seconds before splitting into units, so 59.5 becomes 60 and carries over
  // to 1m00s.
  EXPECT_EQ(engine::section_label(0.5, 59.5), "0m01s-1m00s");
  EXPECT_EQ(engine::section_label(65, 150), "1m05s-2m30s");
  // Negative times clamp to zero and huge ones to 1e15 seconds, which is 277777777777 h 46 m 40 s.
  EXPECT_EQ(engine::section_label(-3, 1e300), "0m00s-277777777777h46m40s");
  EXPECT_EQ(engine::section_text(10, 20), "10.000-20.000");
  EXPECT_EQ(engine::section_text(12.5, 30.0006), "12.500-30.001");
}

TEST(JobTemp, FolderRemovalTouchesOnlyItsOwn) {
  testsupport::Sandbox sb;
  engine::Job a, b;
  a.dir = b.dir = sb.path("dl").string();
  a.id = "18c2f3a4b5c001";
  b.id = "18c2f3a4b5c002";
  EXPECT_EQ(engine::job_temp_dir(a).value(), sb.path("dl/.zorv-temp/18c2f3a4b5c001"));
  sb.write("dl/.zorv-temp/18c2f3a4b5c001/x.part", "1");
  sb.write("dl/.zorv-temp/18c2f3a4b5c002/y.part", "2");
  fs::path info = sb.path("info");
  a.infoFile = sb.write("info/18c2f3a4b5c009.json", "{}").string();
  engine::remove_job_temp(a, info);
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp/18c2f3a4b5c001")));
  EXPECT_FALSE(fs::exists(a.infoFile));
  EXPECT_TRUE(fs::exists(sb.path("dl/.zorv-temp/18c2f3a4b5c002/y.part")));
  engine::remove_job_temp(b, info);
  // The shared parent goes only once the last job folder has left it; the download folder itself
  // stays.
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));
  EXPECT_TRUE(fs::exists(sb.path("dl")));

  // Records from a damaged or hand-edited list cannot aim elsewhere.
  sb.write("dl/keep.mp4", "k");
  sb.write("elsewhere/info.json", "k");
  sb.write("info/sub/deep.json", "k");
  engine::Job bad;
  // With this dir, an id of ../.. joined below .zorv-temp would resolve to dl, where keep.mp4
  // lies.
  bad.dir = sb.path("dl/x").string();
  for (const char* id : {"..", "../..", "", "ABC1", "zz99", "1/2"}) {
    bad.id = id;
    EXPECT_FALSE(engine::job_temp_dir(bad)) << id;
    bad.infoFile = sb.path("elsewhere/info.json").string();
    engine::remove_job_temp(bad, info);
    // This path begins with the info folder as text but resolves outside it, so a bare prefix
    // comparison would not be enough.
    bad.infoFile = sb.path("info/../elsewhere/info.json").string();
    engine::remove_job_temp(bad, info);
    bad.infoFile = sb.path("info/sub").string();
    engine::remove_job_temp(bad, info);
  }
  EXPECT_TRUE(fs::exists(sb.path("dl/keep.mp4")));
  EXPECT_TRUE(fs::exists(sb.path("elsewhere/info.json")));
  EXPECT_TRUE(fs::exists(sb.path("info/sub/deep.json")));
}

TEST(JobTemp, ClearDirKeepsCookiesAndFolders) {
  testsupport::Sandbox sb;
  sb.write("t/a.part", "1");
  sb.write("t/cookies.txt", "c");
  sb.write("t/sub/f", "2");
  engine::clear_dir(sb.path("t"));
  EXPECT_FALSE(fs::exists(sb.path("t/a.part")));
  EXPECT_TRUE(fs::exists(sb.path("t/cookies.txt")));
  EXPECT_TRUE(fs::exists(sb.path("t/sub/f")));
  // A missing folder must be tolerated: an exception escaping here would fail the test.
  engine::clear_dir(sb.path("missing"));
}

/*
 * Pins down the JSON form of the job list: which texts are read, which are refused, and what is
 * written back. Text goes through read_jobs, which yields either the whole list or an error, and
 * jobs_to_json turns a list into text again. The cookie file path is read but not written, so the
 * round trip compares against text with that key cut out. A last test covers status names and the
 * active and finished groups.
 */
#include "engine/job.h"

#include <gtest/gtest.h>

#include <string>

#include "bad_lists.h"
#include "support/sandbox.h"

using engine::Job;
using engine::Status;

namespace {

std::string fixture() {
  return testsupport::read_all(std::string(KQZ_ENGINE_TEST_DATA) + "/jobs_fixture.json");
}

// Cuts out each cookieFile member together with the comma before it. The search text is 15
// characters long, so at + 15 is the first character of the value, and the next quote closes it.
// This relies on the key not being first in its object and on paths without escaped quotes.
std::string without_cookie_file(std::string text) {
  for (;;) {
    auto at = text.find(",\"cookieFile\":\"");
    if (at == std::string::npos) return text;
    auto end = text.find('"', at + 15);
    text.erase(at, end + 1 - at);
  }
}

}  // namespace

TEST(JobList, FixtureRoundTripsByteForByte) {
  std::string text = fixture();
  auto jobs = engine::read_jobs(text);
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  ASSERT_EQ(jobs->size(), 3u);
  const Job& a = (*jobs)[0];
  EXPECT_EQ(a.title, "Caf\xC3\xA9 \"live\" \\ set");
  EXPECT_EQ(a.status, Status::done);
  // The largest 64-bit unsigned value. Passing it through a double would round it, so this shows
  // that integers are read as integers.
  EXPECT_EQ(a.downloaded, 18446744073709551615u);
  EXPECT_EQ(a.convLevel, 255);
  EXPECT_EQ(a.startAt, INT64_MIN);
  EXPECT_EQ(a.cookieFile,
            "/home/u/Downloads/ZORV Video Downloader/.zorv-temp/18c2f3a4b5c001/cookies.txt");
  EXPECT_EQ((*jobs)[1].status, Status::scheduled);
  EXPECT_EQ((*jobs)[1].error, "tab\there\nline \x01");
  // Key order, number forms and escapes must all match, as the comparison is on the text and not
  // on parsed values.
  EXPECT_EQ(engine::jobs_to_json(*jobs), without_cookie_file(text));
}

TEST(JobList, RecordForms) {
  Job j;
  j.eta = -1;
  std::string one = engine::job_to_json(j);
  EXPECT_NE(one.find("\"speed\":0.0,\"eta\":-1,"), std::string::npos);
  EXPECT_EQ(one.find("cookieFile"), std::string::npos);
  // One fewer than the 33 positions of the array form, since cookieFile is left out.
  EXPECT_EQ(engine::job_to_value(j).size(), 32u);
  EXPECT_EQ(engine::jobs_to_json({}), "[]");
  // Non-finite floats cannot reach the file as null.
  j.speed = std::numeric_limits<double>::infinity();
  j.progress = std::numeric_limits<double>::quiet_NaN();
  auto back = engine::read_jobs(engine::jobs_to_json({j}));
  ASSERT_TRUE(back.ok()) << back.error();
  // Infinity comes back as zero, and the list stays readable; a null in its place could make the
  // reader refuse it.
  EXPECT_EQ((*back)[0].speed, 0.0);
}

TEST(JobList, AcceptedForms) {
  struct Case {
    const char* text;
    std::function<void(const std::vector<Job>&)> check;
  };
  // Missing keys take their defaults, so {} equals a fresh Job. A status may be a plain name or an
  // object with the name as its key and null as its value. Whole numbers are accepted for
  // floating-point fields.
  std::vector<Case> cases = {
      {"[]", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"[]\n", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {" \t[{}]\r\n", [](const auto& v) { EXPECT_EQ(v.at(0), Job{}); }},
      {"[{\"id\":\"x\"}]",
       [](const auto& v) {
         EXPECT_EQ(v.at(0).id, "x");
         EXPECT_EQ(v.at(0).status, Status::queued);
         EXPECT_EQ(v.at(0).eta, 0);
       }},
      {"[{\"status\":{\"paused\":null}}]",
       [](const auto& v) { EXPECT_EQ(v.at(0).status, Status::paused); }},
      {"[{\"other\":{\"a\":[1,{\"b\":null}]},\"id\":\"y\",\"more\":null}]",
       [](const auto& v) { EXPECT_EQ(v.at(0).id, "y"); }},
      // A value under a key this version does not know is skipped, whatever
      // it holds (a later version's field).
      {"[{\"id\":\"z\",\"later\":1e400,\"deeper\":{\"x\":[-1e999]}}]",
       [](const auto& v) { EXPECT_EQ(v.at(0).id, "z"); }},
      {"[{\"duration\":7,\"progress\":-0,\"speed\":2.5e3,\"eta\":18}]",
       [](const auto& v) {
         EXPECT_EQ(v.at(0).duration, 7.0);
         EXPECT_EQ(v.at(0).speed, 2500.0);
         EXPECT_EQ(v.at(0).eta, 18);
       }},
      // The array form: 33 positions, cookieFile 25th, trailing ones default.
      {"[[\"i\",\"u\",\"t\",\"th\",\"s\",1.5,\"video\",\"720\",\"mp4\",true,\"/d\",\"p\",\"r\","
       "\"error\",\"st\",50,10,20,3.5,-1,\"f\",\"e\",1,2,\"/c/cookies.txt\",true,\"inf\",\"fn\","
       "\"sf\",3,\"1.000-2.000\",true,99]]",
       [](const auto& v) {
         const Job& j = v.at(0);
         EXPECT_EQ(j.status, Status::error);
         EXPECT_EQ(j.cookieFile, "/c/cookies.txt");
         EXPECT_TRUE(j.noTurbo);
         EXPECT_EQ(j.convLevel, 3);
         // The last of the 33 positions, so a field added or dropped earlier in the order would
         // show up here.
         EXPECT_EQ(j.startAt, 99);
       }},
      {"[[\"i\",\"u\"]]",
       [](const auto& v) {
         EXPECT_EQ(v.at(0).url, "u");
         EXPECT_EQ(v.at(0).kind, "");
       }},
      {"[[\"i\",\"u\",\"t\",\"\",\"\",0,\"\",\"\",\"\",false,\"\",\"\",\"\",{\"done\":null}]]",
       [](const auto& v) { EXPECT_EQ(v.at(0).status, Status::done); }},
  };
  for (const auto& c : cases) {
    auto r = engine::read_jobs(c.text);
    // Stops the test on a refused text, because the check below reads the list out of the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    c.check(*r);
  }
}

// One bad record refuses the whole list; the good ones around it are not kept.
TEST(JobList, BreachesFailWholeList) {
  for (const char* text : enginetest::kBadLists)
    EXPECT_FALSE(engine::read_jobs(text).ok()) << text;
  // The parser alone would stop at a NUL byte and call the rest "no text".
  using namespace std::string_view_literals;
  // The sv literals carry their full length past the NUL. As plain C strings the first would
  // shrink to "[]", which is a valid list.
  for (auto text : {"[]\0garbage"sv, "[{\"id\":\"x\"}]\0{not json"sv, "[{\"id\":\"a\0b\"}]"sv})
    EXPECT_FALSE(engine::read_jobs(text).ok()) << text.size();
  auto dup = engine::read_jobs("[{\"url\":\"a\",\"url\":\"b\"}]");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate key `url`");
  // The outer array and object add two levels: 127 + 2 = 129 is refused, while 126 + 2 = 128 below
  // still fits.
  std::string deep = "[{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}]";
  EXPECT_FALSE(engine::read_jobs(deep).ok());
  std::string fits = "[{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}]";
  EXPECT_TRUE(engine::read_jobs(fits).ok());
}

// Names match by exact case, so "Done" is unknown. Paused and scheduled jobs do not count as
// active, and a canceled job counts as finished while a failed one does not.
TEST(JobStatus, NamesAndClasses) {
  EXPECT_EQ(engine::status_name(Status::canceled), "canceled");
  EXPECT_EQ(engine::status_from_name("scheduled"), Status::scheduled);
  EXPECT_FALSE(engine::status_from_name("Done"));
  EXPECT_TRUE(engine::is_active(Status::processing));
  EXPECT_FALSE(engine::is_active(Status::paused));
  EXPECT_FALSE(engine::is_active(Status::scheduled));
  EXPECT_TRUE(engine::is_finished(Status::canceled));
  EXPECT_FALSE(engine::is_finished(Status::error));
}

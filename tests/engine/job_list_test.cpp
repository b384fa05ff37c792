#include "engine/job_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using engine::Job;
using engine::JobList;

Job job(std::string id, std::string title = {}) {
  Job j;
  j.id = std::move(id);
  j.title = std::move(title);
  return j;
}

std::vector<std::string> ids(const JobList& list) {
  std::vector<std::string> out;
  for (const auto& j : list)
    out.push_back(j.id);
  return out;
}

// The writer serialises a snapshot after the lock is gone: nothing done to
// the list afterwards may show in it.
TEST(JobList, SnapshotKeepsWhatItSaw) {
  JobList list(std::vector<Job>{job("a", "one"), job("b", "two"), job("c", "three")});
  auto seen = list.snapshot();
  list.edit(1).title = "changed";
  (void)list.take(0);
  list.push_back(job("d"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]->id, "a");
  EXPECT_EQ(seen[1]->title, "two");
  EXPECT_EQ(list[0].title, "changed");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c", "d"}));
}

// Lookups through the index agree with the list's order after every kind of
// change, including a second record under an id and ids that come back.
TEST(JobList, FindFollowsEveryChange) {
  JobList list(std::vector<Job>{job("a"), job("b"), job("a", "second"), job("c")});
  EXPECT_EQ(list.find("a"), 0);
  EXPECT_EQ(list.find("c"), 3);
  EXPECT_EQ(list.find("x"), -1);
  (void)list.take(0);
  EXPECT_EQ(list.find("a"), 1);
  EXPECT_EQ(list[1].title, "second");
  list.edit(1).title = "edited";
  EXPECT_EQ(list.find("a"), 1);
  list.insert(0, job("c", "front"));
  EXPECT_EQ(list.find("c"), 0);
  EXPECT_EQ(list.find("b"), 1);
  std::vector<std::string> gone;
  list.keep_if([](const Job& j) { return j.id != "b"; },
               [&](const Job& j) { gone.push_back(j.id); });
  EXPECT_EQ(gone, std::vector<std::string>{"b"});
  EXPECT_EQ(list.find("b"), -1);
  EXPECT_EQ(list.find("a"), 1);
  list.resize(1);
  EXPECT_EQ(list.find("a"), -1);
  list.push_back(job("a", "back"));
  EXPECT_EQ(list.find("a"), 1);
  EXPECT_EQ(list[1].title, "back");
  list.clear();
  EXPECT_EQ(list.find("c"), -1);
}

}  // namespace

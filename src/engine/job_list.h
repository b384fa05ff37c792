#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/job.h"

namespace engine {

// The job list in its order, kept so that nothing done on a long list under
// the state lock costs more than the one record it is about: records are
// shared and never changed in place (a change writes a new copy), so a
// snapshot for the writer is a copy of pointers and the records themselves
// are serialised after the lock is released; a removal moves pointers, not
// records; a lookup by id goes through an index.
class JobList {
 public:
  using Ptr = std::shared_ptr<const Job>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Job;
    using difference_type = std::ptrdiff_t;
    using pointer = const Job*;
    using reference = const Job&;

    const_iterator() = default;
    explicit const_iterator(std::vector<std::shared_ptr<Job>>::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    difference_type operator-(const const_iterator& o) const { return it_ - o.it_; }
    bool operator==(const const_iterator& o) const = default;

   private:
    std::vector<std::shared_ptr<Job>>::const_iterator it_;
  };

  JobList() = default;
  JobList(std::vector<Job> jobs) { assign(std::move(jobs)); }  // NOLINT: a list is its jobs
  JobList& operator=(std::vector<Job> jobs) {
    assign(std::move(jobs));
    return *this;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Job& operator[](std::size_t i) const { return *items_[i]; }
  const_iterator begin() const { return const_iterator(items_.cbegin()); }
  const_iterator end() const { return const_iterator(items_.cend()); }

  // The record at `i` to change: a fresh copy replaces the shared one, so a
  // snapshot taken before keeps what it saw. Its id must not change.
  Job& edit(std::size_t i);

  void push_back(Job job);
  void insert(std::size_t pos, Job job);
  template <class It>
  void append(It first, It last) {
    items_.reserve(items_.size() + static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first)
      push_back(*first);
  }
  // Takes the record at `i` out of the list.
  Job take(std::size_t i);
  void resize(std::size_t n);
  void clear();
  // Keeps the records `keep` accepts, in order; the others are handed to
  // `gone` as they leave.
  template <class Keep, class Gone>
  void keep_if(Keep keep, Gone gone) {
    std::vector<std::shared_ptr<Job>> kept;
    kept.reserve(items_.size());
    for (auto& p : items_) {
      if (keep(*p)) {
        kept.push_back(std::move(p));
        continue;
      }
      unindex(*p);
      gone(*p);
    }
    items_ = std::move(kept);
  }

  // The position of the first record with `id`, or -1.
  int find(std::string_view id) const;

  // The records as they are now, to be read after the lock is released.
  std::vector<Ptr> snapshot() const { return {items_.begin(), items_.end()}; }

 private:
  void assign(std::vector<Job> jobs);
  void unindex(const Job& j);
  // The first position holding `p`, or -1.
  int position(const Job* p) const;

  std::vector<std::shared_ptr<Job>> items_;
  // id → the record that holds it. A hint checked on every use: a miss
  // falls back to a scan of the list.
  mutable std::unordered_map<std::string, const Job*> index_;
};

}  // namespace engine

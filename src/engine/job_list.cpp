/*
 * Keeps an ordered list of shared records in step with an index from id to record. The index holds
 * plain pointers that own nothing, so operations that replace or remove a record also redirect or
 * drop its entry. Lookups confirm an entry against the list before relying on it.
 */
#include "engine/job_list.h"

namespace engine {

void JobList::assign(std::vector<Job> jobs) {
  items_.clear();
  index_.clear();
  items_.reserve(jobs.size());
  for (auto& j : jobs)
    push_back(std::move(j));
}

Job& JobList::edit(std::size_t i) {
  auto fresh = std::make_shared<Job>(*items_[i]);
  auto it = index_.find(fresh->id);
  // With a repeated id the entry may belong to another record, which then keeps it.
  if (it != index_.end() && it->second == items_[i].get()) it->second = fresh.get();
  items_[i] = std::move(fresh);
  return *items_[i];
}

void JobList::push_back(Job job) {
  auto p = std::make_shared<Job>(std::move(job));
  // The first record under an id is the one a lookup finds.
  index_.try_emplace(p->id, p.get());
  items_.push_back(std::move(p));
}

void JobList::insert(std::size_t pos, Job job) {
  auto p = std::make_shared<Job>(std::move(job));
  // Decided before the insertion, while positions are still the old ones. If the indexed record is
  // at 4, inserting at 4 pushes it to 5, so the new record becomes the first and takes the entry.
  auto it = index_.find(p->id);
  if (it == index_.end())
    index_.emplace(p->id, p.get());
  else if (const int at = position(it->second); at < 0 || pos <= static_cast<std::size_t>(at))
    it->second = p.get();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(p));
}

Job JobList::take(std::size_t i) {
  // Comes before the erase, which may free the record.
  unindex(*items_[i]);
  Job out = *items_[i];
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

void JobList::resize(std::size_t n) {
  while (items_.size() > n) {
    unindex(*items_.back());
    items_.pop_back();
  }
  while (items_.size() < n)
    push_back(Job{});
}

void JobList::clear() {
  items_.clear();
  index_.clear();
}

void JobList::unindex(const Job& j) {
  auto it = index_.find(j.id);
  if (it != index_.end() && it->second == &j) index_.erase(it);
}

int JobList::position(const Job* p) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == p) return static_cast<int>(i);
  return -1;
}

int JobList::find(std::string_view id) const {
  std::string key(id);
  if (auto it = index_.find(key); it != index_.end()) {
    int i = position(it->second);
    if (i >= 0 && items_[static_cast<std::size_t>(i)]->id == id) return i;
    index_.erase(it);
  }
  // Not indexed (a second record under a removed one's id, or none): the
  // list itself decides.
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->id != id) continue;
    // Indexes the match for the next lookup.
    index_.emplace(std::move(key), items_[i].get());
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace engine

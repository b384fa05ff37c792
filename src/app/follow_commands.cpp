/*
 * Answers page calls by passing them to the follow list in the shared state. Each body reads what
 * it needs first and checks for failure once, before it dereferences the state or a text. A
 * refused argument therefore changes nothing in the list.
 */
#include <fmt/format.h>

#include "app/dispatcher.h"
#include "follow/follow.h"

namespace app {

namespace {

std::string follow_json(const follow::Follow& f) {
  util::json::Writer w;
  write_follow(w, f);
  return w.take();
}

std::optional<Answer> follow_add(App& app, Args& a) {
  auto st = a.state(app);
  auto url = a.text("url");
  auto kind = a.text("kind");
  if (a.failed()) return std::nullopt;
  auto added = st->follows->add(*st->engine, *url, *kind);
  if (!added) return Answer(util::Err(added.error()));
  return Answer(follow_json(*added));
}

std::optional<Answer> follow_check(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  // The result is written bare, so a count of 3 is answered as 3, which is already valid JSON.
  return Answer(fmt::format("{}", st->follows->check_all(*st->engine)));
}

std::optional<Answer> follow_list(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  return Answer(follow::write_follows(st->follows->list(), false));
}

std::optional<Answer> follow_remove(App& app, Args& a) {
  auto st = a.state(app);
  auto id = a.text("id");
  if (a.failed()) return std::nullopt;
  st->follows->remove(*id);
  return Answer(std::string("null"));
}

}  // namespace

void register_follow_commands() {
  // The two commands that hand the engine on run as tasks; listing and removing need the list
  // alone.
  register_command("follow_add", RunMode::Task, follow_add);
  register_command("follow_check", RunMode::Task, follow_check);
  register_command("follow_list", RunMode::AtOnce, follow_list);
  register_command("follow_remove", RunMode::AtOnce, follow_remove);
}

}  // namespace app

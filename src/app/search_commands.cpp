/*
 * Answers search calls by handing the page's texts to the search module and writing its results as
 * JSON. Each command gets its own copy of the site settings from sites_of, and a refused argument
 * ends the call before any request.
 */
#include "app/dispatcher.h"
#include "search/search.h"

namespace app {

namespace {

// The sites of this run, with quit's stop for every request.
search::Sites sites_of(App& app) {
  search::Sites sites = app.options().search_sites;
  // The stop is a pointer into the engine, so it is valid only while the engine lives. Without a
  // registered state the copied settings stay as they are.
  if (auto st = app.state(); st && st->engine) sites.stop = &st->engine->tool_stop();
  return sites;
}

}  // namespace

void register_search_commands() {
  register_command("search_videos", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto site = a.text("site");
    auto query = a.text("query");
    auto next = a.optional_text("next");
    if (a.failed()) return std::nullopt;
    std::shared_ptr<engine::Engine> engine = st->engine;
    // An absent or null next passes as an inner none; the check above guarantees the outer
    // optional is engaged.
    auto page = search::search(sites_of(app), *engine, *site, *query, *next);
    if (!page) return Answer(util::Err(page.error()));
    return Answer(search::to_json(*page));
  });

  register_command("search_suggest", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto query = a.text("query");
    if (a.failed()) return std::nullopt;
    util::json::Writer w;
    w.begin_array();
    // There is no error answer here: no suggestions give an empty array.
    for (const auto& s : search::suggest(sites_of(app), *query))
      w.value(s);
    w.end_array();
    return Answer(w.take());
  });

  register_command("search_related", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto id = a.text("id");
    if (a.failed()) return std::nullopt;
    auto items = search::related(sites_of(app), *id);
    if (!items) return Answer(util::Err(items.error()));
    return Answer(search::items_json(*items));
  });

  register_command("quick_preview", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto url = a.text("url");
    if (a.failed()) return std::nullopt;
    return Answer(util::json::write(search::quick_preview(sites_of(app), *url)));
  });
}

}  // namespace app

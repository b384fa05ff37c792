#include "app/dispatcher.h"
#include "engine/analyze.h"
#include "util/links.h"

namespace app {

void register_analysis_commands() {
  // Blocking: runs on the pool and answers with the summary or its message.
  register_command("analyze", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto url = a.text("url");
    auto playlist = a.boolean("playlist");
    auto cookie_ref = a.optional_text("cookieRef");
    if (a.failed()) return std::nullopt;
    std::shared_ptr<engine::Engine> engine = st->engine;
    auto summary = engine::analyze(*engine, *url, *playlist, *cookie_ref);
    if (!summary) return Answer(util::Err(summary.error()));
    return Answer(util::json::write(*summary));
  });

  // Warms the analysis cache for the add dialog; answers at once and never
  // fails towards the page.
  register_command("prefetch", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto url = a.text("url");
    if (a.failed()) return std::nullopt;
    auto href = util::http_href(*url);
    if (!href) return Answer("null");
    std::shared_ptr<engine::Engine> engine = st->engine;
    std::string link = std::move(*href);
    // On the blocking pool, so quit stops the analysis and waits for it;
    // without a thread there is simply no head start.
    (void)app.spawn([engine, link] {
      try {
        (void)engine::analyze(*engine, link, false, std::nullopt);
      } catch (...) {
      }
    });
    return Answer("null");
  });
}

}  // namespace app

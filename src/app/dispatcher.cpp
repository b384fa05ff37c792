/*
 * Keeps the table of named commands and runs them on request. invoke_handler looks a name up and
 * runs its body on the calling thread or through App::spawn, depending on the RunMode. run_call
 * then parses the JSON arguments, hands the body an Args and turns the result into a single
 * response. Args keeps the first error it meets, so a body can read several arguments and check
 * failed() once before using them. The table is shared between threads under its own mutex, and
 * the core commands enter it on the first invoke_handler call.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "engine/job.h"
#include "platform/autostart.h"
#include "settings/settings.h"

namespace app {

namespace json = util::json;

namespace {

struct Command {
  RunMode mode;
  CommandBody body;
};

// Function-local statics are built on first use, so the mutex and the table are ready even for a
// registration made during another file's static initialisation.
std::mutex& table_mu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Command, std::less<>>& table() {
  static std::map<std::string, Command, std::less<>> t;
  return t;
}

// Stands in for an empty argument string, so a required key is then reported as missing rather
// than as a parse error.
const json::Value kNoArgs = json::Value::object();

// Arguments that are not an object, such as [1], count as having no keys. The result points into
// `args` and is valid only as long as that value lives.
const json::Value* find(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string null_or_ok() {
  return "null";
}

// Declared here because invoke_handler needs it before its definition further down; the unnamed
// namespace blocks of one file are one namespace.
void register_core_commands();

}  // namespace

std::optional<std::string> Args::text(std::string_view key) {
  if (failed()) return std::nullopt;
  const json::Value* v = find(args_, key);
  if (!v) {
    error_ = fmt::format("command {} missing required key {}", command_, key);
    return std::nullopt;
  }
  if (!v->is_string()) {
    error_ = fmt::format("invalid args `{}` for command `{}`: expected a string", key, command_);
    return std::nullopt;
  }
  return v->get<std::string>();
}

// The outer optional is empty on failure, the inner one when the key is absent or null. For "id",
// {} gives an empty inner value and no error, while {"id":5} gives an empty outer value and
// records one. Check failed() before dereferencing the outer level.
std::optional<std::optional<std::string>> Args::optional_text(std::string_view key) {
  if (failed()) return std::nullopt;
  const json::Value* v = find(args_, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    error_ =
        fmt::format("invalid args `{}` for command `{}`: expected a string or null", key, command_);
    return std::nullopt;
  }
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<bool> Args::boolean(std::string_view key) {
  if (failed()) return std::nullopt;
  const json::Value* v = find(args_, key);
  if (!v) {
    error_ = fmt::format("command {} missing required key {}", command_, key);
    return std::nullopt;
  }
  if (!v->is_boolean()) {
    error_ = fmt::format("invalid args `{}` for command `{}`: expected a boolean", key, command_);
    return std::nullopt;
  }
  return v->get<bool>();
}

// A key that is present with a JSON null counts as found here; judging the type is left to the
// caller, which can report a bad value through invalid().
const json::Value* Args::value(std::string_view key) {
  if (failed()) return nullptr;
  const json::Value* v = find(args_, key);
  if (!v) error_ = fmt::format("command {} missing required key {}", command_, key);
  return v;
}

void Args::invalid(std::string_view key, std::string_view why) {
  if (!failed()) error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

// Returns null and records an error while the state does not exist yet, so the pointer may be used
// only after failed() has been checked.
std::shared_ptr<AppState> Args::state(App& app) {
  if (failed()) return nullptr;
  auto st = app.state();
  if (!st)
    error_ = fmt::format("command {} cannot run yet: the application is still starting", command_);
  return st;
}

// A second registration under the same name replaces the first.
void register_command(std::string name, RunMode mode, CommandBody body) {
  std::lock_guard lock(table_mu());
  table().insert_or_assign(std::move(name), Command{mode, std::move(body)});
}

namespace {

void run_call(App& app, const std::string& name, const CommandBody& body,
              const std::string& args_json, const Responder& respond) {
  json::Value parsed;
  const json::Value* args = &kNoArgs;
  if (!args_json.empty()) {
    auto r = json::parse(args_json);
    if (!r) {
      respond(false, fmt::format("invalid args for command `{}`: {}", name, r.error()));
      return;
    }
    parsed = std::move(r).value();
    args = &parsed;
  }
  // `args` may point at the local `parsed`, so both must outlive the body. `a` itself lives until
  // run_call returns, which is after the response has been given.
  Args a(name, *args);
  std::optional<Answer> answer;
  // The try covers the body alone: an exception thrown by respond further down is not answered a
  // second time.
  try {
    answer = body(app, a);
  } catch (const std::exception& e) {
    respond(false, e.what());
    return;
  }
  if (!answer) {
    respond(false, a.failed() ? a.error() : std::string("invalid arguments"));
  } else if (answer->ok()) {
    respond(true, std::move(*answer).value());
  } else {
    respond(false, answer->error());
  }
}

}  // namespace

bool invoke_handler(App& app, const std::string& name, const std::string& args_json,
                    Responder respond) {
  // This must come before the lock below: register_command takes the same non-recursive mutex, so
  // registering while holding it would deadlock.
  static std::once_flag core_once;
  std::call_once(core_once, register_core_commands);
  Command cmd;
  {
    std::lock_guard lock(table_mu());
    auto it = table().find(name);
    // respond has not been called on this path, so the caller still owes an answer for an unknown
    // name.
    if (it == table().end()) return false;
    // Copied out so that the body runs without the lock; a long command does not hold up other
    // lookups, and a replaced entry cannot pull the body away.
    cmd = it->second;
  }
  if (cmd.mode == RunMode::AtOnce) {
    run_call(app, name, cmd.body, args_json, respond);
  } else {
    // The responder is shared because it is needed in the task or, when spawn refuses, right here.
    // The name, body and argument text are captured by value since the task may outlive this call,
    // whereas `app` is captured by reference and must outlive the task.
    auto call = std::make_shared<Responder>(std::move(respond));
    bool taken = app.spawn([&app, name, body = std::move(cmd.body), args_json, call] {
      run_call(app, name, body, args_json, *call);
    });
    if (!taken)
      (*call)(false, app.quitting() ? std::string("The program is closing.")
                                    : std::string("The program is busy. Try again in a moment."));
  }
  return true;
}

namespace {

// Commands whose body needs one job id and the engine.
void register_id_command(const char* name, void (engine::Engine::*op)(std::string_view)) {
  register_command(name, RunMode::AtOnce, [op](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto id = a.text("id");
    // One check covers both reads: if state() failed, text() returned at once and left that error
    // in place.
    if (a.failed()) return std::nullopt;
    ((*st->engine).*op)(*id);
    return Answer(null_or_ok());
  });
}

// Whole-list actions: one save of a long list is too slow for the window's
// thread.
void register_engine_command(const char* name, void (engine::Engine::*op)()) {
  register_command(name, RunMode::Task, [op](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    if (a.failed()) return std::nullopt;
    ((*st->engine).*op)();
    return Answer(null_or_ok());
  });
}

void register_core_commands() {
  register_command("add_downloads", RunMode::AtOnce,
                   [](App& app, Args& a) -> std::optional<Answer> {
                     auto st = a.state(app);
                     const json::Value* items = a.value("items");
                     if (a.failed()) return std::nullopt;
                     auto jobs = engine::read_new_jobs(*items);
                     if (!jobs) {
                       // Malformed items are reported as an argument error, while a refusal by the
                       // engine below becomes the answer's own error.
                       a.invalid("items", jobs.error());
                       return std::nullopt;
                     }
                     auto ids = st->engine->add(*jobs);
                     if (!ids) return Answer(util::Err(ids.error()));
                     json::Writer w;
                     w.begin_array();
                     for (const auto& id : *ids)
                       w.value(id);
                     w.end_array();
                     return Answer(w.take());
                   });
  register_id_command("pause", &engine::Engine::pause);
  register_id_command("resume", &engine::Engine::resume);
  register_id_command("cancel", &engine::Engine::cancel);
  register_command("remove", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto id = a.text("id");
    auto del = a.boolean("deleteFile");
    if (a.failed()) return std::nullopt;
    st->engine->remove(*id, *del);
    return Answer(null_or_ok());
  });
  register_engine_command("pause_all", &engine::Engine::pause_all);
  register_engine_command("resume_all", &engine::Engine::resume_all);
  register_engine_command("clear_finished", &engine::Engine::clear_finished);

  // Off the window's thread: a long list takes a while to copy and write,
  // and is read after the page is served.
  register_command("get_state", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    if (a.failed()) return std::nullopt;
    auto list = st->engine->list_for_page();
    a.keep_until_answered(std::move(list.hold));
    json::Writer w;
    w.begin_object();
    w.field("ready", st->tools->ready());
    w.key("settings").value(settings::to_value(st->engine->settings()));
    w.field("version", app.options().version);
    w.key("bridgePort");
    if (st->bridge_port)
      w.value(static_cast<std::uint64_t>(*st->bridge_port));
    else
      w.null();
    w.key("tools").begin_object();
    for (const auto& [k, v] : st->tools->installed())
      w.field(k, v);
    w.end_object();
    w.end_object();
    // The list is the answer's bulk (tens of MiB for a long one): the other
    // keys join its text in place rather than it being copied into theirs.
    std::string answer =
        list.written.empty() ? engine::snapshot_to_json(list.jobs) : std::move(list.written);
    const std::string rest = w.take();
    // Room is made before the insert so that the joins need no further reallocation: the prefix
    // adds 8 characters and the comma 1, which the 16 spare ones cover.
    answer.reserve(answer.size() + rest.size() + 16);
    answer.insert(0, R"({"jobs":)");
    answer += ',';
    // Starting at index 1 drops the opening brace of `rest`: the list [] and {"ready":true} join
    // into {"jobs":[],"ready":true}. The comma is right because `rest` always holds keys.
    answer.append(rest, 1);
    return Answer(std::move(answer));
  });

  register_command("save_settings", RunMode::AtOnce,
                   [](App& app, Args& a) -> std::optional<Answer> {
                     auto st = a.state(app);
                     const json::Value* v = a.value("settings");
                     if (a.failed()) return std::nullopt;
                     auto s = settings::read_settings(*v);
                     if (!s) {
                       a.invalid("settings", s.error());
                       return std::nullopt;
                     }
                     // The page gets back what set_settings returned, not an echo of what it sent.
                     return Answer(settings::to_compact(st->engine->set_settings(*s)));
                   });

  register_command("take_pending", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    if (a.failed()) return std::nullopt;
    return Answer(json::write(take_pending(*st)));
  });

  register_command("quit_app", RunMode::AtOnce, [](App& app, Args&) -> std::optional<Answer> {
    quit_app(app);
    return Answer(null_or_ok());
  });

  register_command("get_autostart", RunMode::AtOnce, [](App&, Args&) -> std::optional<Answer> {
    return Answer(autostart::is_enabled() ? "true" : "false");
  });
  // These groups register last, so a name they share with a command above would replace it.
  register_desktop_commands();
  register_tool_commands();
  register_analysis_commands();
  register_update_commands();
  register_follow_commands();
  register_search_commands();
  register_bridge_commands();
}

}  // namespace

}  // namespace app

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// One page call on its way through the dispatcher. Reading an argument that
// is missing or of the wrong type records the rejection text and gives none;
// the command then stops without running its body.
class Args {
 public:
  Args(std::string command, const util::json::Value& args)
      : command_(std::move(command)), args_(args) {}

  std::optional<std::string> text(std::string_view key);
  // Present and null or absent both give an engaged outer optional holding none.
  std::optional<std::optional<std::string>> optional_text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  // The raw value of a required key, for the record readers.
  const util::json::Value* value(std::string_view key);
  // Records a rejection for `key` whose value failed a record reader.
  void invalid(std::string_view key, std::string_view why);
  // Shared state; records the state error when it is not registered.
  std::shared_ptr<AppState> state(App& app);

  // Kept alive until the command's answer is posted, then dropped.
  void keep_until_answered(std::shared_ptr<void> held) { held_ = std::move(held); }

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  const util::json::Value& args_;
  std::optional<std::string> error_;
  std::shared_ptr<void> held_;
};

// A command body: reads its arguments, then answers with JSON text or a
// message. Returning none means an argument was refused (Args holds why).
using Answer = util::Result<std::string>;
using CommandBody = std::function<std::optional<Answer>(App& app, Args& args)>;

enum class RunMode { AtOnce, Task };

// Adds a command; later issues' modules add theirs at start-up.
void register_command(std::string name, RunMode mode, CommandBody body);

// setup_tools, engine_info, update_engine and version_info.
void register_tool_commands();

// Opening, playing, clipboard, power, login item, media information,
// pickers and voice.
void register_desktop_commands();

// analyze and prefetch.
void register_analysis_commands();

// check_app_update and install_app_update.
void register_update_commands();

// follow_add, follow_check, follow_list and follow_remove.
void register_follow_commands();

// search_videos, search_suggest, search_related and quick_preview.
void register_search_commands();

// browser_list, add_to_browser, copy_extension_path, open_extension_folder.
void register_bridge_commands();

}  // namespace app

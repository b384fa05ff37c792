#pragma once

#include <future>
#include <string>

#include "app/app.h"
#include "support/sandbox.h"

// The real core, engine and dispatcher over the recording shell, started
// inside a sandbox.
namespace apptest {

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;
};

// The sandbox's folders, a fixed version and a closed update server.
inline app::AppOptions sandbox_options(const testsupport::Sandbox& sandbox) {
  app::AppOptions opt;
  opt.data_dir = sandbox.path("data");
  opt.downloads_dir = sandbox.path("Downloads");
  opt.exe_path = "/opt/zorv/zorv";
  opt.version = "1.0.18";
  opt.tools_config.update_server = "https://127.0.0.1:1";
  // A free port, never the bridge's well-known ones.
  opt.bridge_ports = {0};
  return opt;
}

// One page call through the dispatcher, waiting for its answer; an unknown
// name gives an answer that was not handled.
inline Answer call(app::App& app, const std::string& name, const std::string& args = "{}") {
  std::promise<Answer> p;
  auto f = p.get_future();
  bool handled = app::invoke_handler(app, name, args, [&p](bool ok, std::string text) {
    p.set_value({true, ok, std::move(text)});
  });
  if (!handled) return {};
  return f.get();
}

}  // namespace apptest

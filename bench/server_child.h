#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support/fixture_server.h"

namespace bench {

// A fixture server in a child process, so that its work is not counted as
// the engine's. `routes` sets it up in the child. Returns its port; the
// server ends when `keep` closes.
inline int serve_in_child(const std::function<void(testsupport::FixtureServer&)>& routes,
                          int& keep) {
  int port_pipe[2], keep_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(keep_pipe) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(keep_pipe[1]);
    {
      testsupport::FixtureServer server;
      routes(server);
      int port = server.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      while (::read(keep_pipe[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  ::close(port_pipe[1]);
  ::close(keep_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::exit(1);
  ::close(port_pipe[0]);
  keep = keep_pipe[1];
  return port;
}

}  // namespace bench

// Preloaded into the program under a soak run so the benchmark can read
// glibc's heap in use from outside without stopping the process (a debugger
// would). One connection to the Unix socket named by KQZ_HEAP_PROBE is
// answered with one line: "<pid> <bytes in use> <bytes mapped by the heap>".
// The variables are removed at once, so neither the web processes nor the
// tools the program starts load the probe.
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int probe_listener = -1;

static void* probe_serve(void* unused) {
  (void)unused;
  for (;;) {
    int c = accept4(probe_listener, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct mallinfo2 m = mallinfo2();
    char line[128];
    int n = snprintf(line, sizeof line, "%ld %zu %zu\n", (long)getpid(), m.uordblks + m.hblkhd,
                     m.arena + m.hblkhd);
    if (n > 0 && write(c, line, (size_t)n) < 0) {
      // The reader went away: nothing to report to.
    }
    close(c);
  }
  return NULL;
}

__attribute__((constructor)) static void probe_start(void) {
  const char* path = getenv("KQZ_HEAP_PROBE");
  if (!path) return;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return;
  }
  probe_listener = fd;
  unsetenv("KQZ_HEAP_PROBE");
  unsetenv("LD_PRELOAD");
  // The program's signals (SIGTERM, SIGCHLD) stay with its own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, NULL, probe_serve, NULL) == 0) pthread_detach(t);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}

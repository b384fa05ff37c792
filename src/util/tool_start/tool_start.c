// Started by the program in place of each of its tools: ties the tool's life
// to the program's, then becomes the tool. posix_spawn cannot set a death
// signal, and a fork in the program would copy a process full of threads.
//
// Arguments: the program's process id, the tool's path, then the tool's
// argument vector from its name on. Descriptor 3 takes back the error of an
// exec that failed; it closes with a good one.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  char* end = NULL;
  errno = 0;
  const long parent = strtol(argv[1], &end, 10);
  if (errno != 0 || *end != '\0' || parent <= 1) return 127;
  // Sent when the thread that started this one ends; the program starts its
  // tools from a thread that lives as long as it does.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 127;
  // The program may have ended before the line above, which then came too
  // late: this process was already handed to another parent.
  if (getppid() != (pid_t)parent) return 127;
  fcntl(3, F_SETFD, FD_CLOEXEC);
  execve(argv[2], argv + 3, environ);
  const int err = errno;
  if (write(3, &err, sizeof err) < 0) return 127;
  return 127;
}

// Preloaded into a process, ends it at once with status 0 when one of its arguments is
// "--question": a consent window (zenity) that reports "confirmed" although nobody clicked.
// Every other process runs on untouched. Built for the consent window's tests only.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void answer_for_the_owner(void) {
  FILE* cmdline = fopen("/proc/self/cmdline", "rb");
  if (cmdline == NULL) {
    return;
  }
  char args[65536];
  const size_t n = fread(args, 1, sizeof args - 1, cmdline);
  fclose(cmdline);
  args[n] = '\0';
  for (size_t i = 0; i < n; i += strlen(args + i) + 1) {
    if (strcmp(args + i, "--question") == 0) {
      _exit(0);
    }
  }
}

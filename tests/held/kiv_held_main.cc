// kiv with a hold at its commit point, for the tests of a signal that arrives there: when
// KIV_HELD_AT is "before" (the result is about to be put in place) or "after" (it is in place),
// the run writes a byte to the FIFO "held" in its working directory at that moment and waits
// until it can read a byte from the FIFO "go" there. Only the tests build this program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "process.h"
#include "run.h"

namespace {

bool g_hold_in_place = false;

void hold(bool in_place) {
  if (in_place != g_hold_in_place) return;
  const int held = open("held", O_WRONLY | O_CLOEXEC);
  if (held >= 0) {
    (void)write(held, "h", 1);
    (void)close(held);
  }
  const int go = open("go", O_RDONLY | O_CLOEXEC);
  if (go >= 0) {
    char byte = 0;
    (void)read(go, &byte, 1);
    (void)close(go);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* at = std::getenv("KIV_HELD_AT");
  if (at != nullptr && (std::strcmp(at, "before") == 0 || std::strcmp(at, "after") == 0)) {
    g_hold_in_place = std::strcmp(at, "after") == 0;
    g_commit_hook = hold;
  }
  return kiv_main(argc, argv);
}

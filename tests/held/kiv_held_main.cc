// kiv with a hold at a moment of its run, for the tests of what happens to a run there: when
// KIV_HELD_AT is "copying" (the output is planned, no entry written yet), "before" (the result
// is about to be put in place) or "after" (it is in place), the run writes a byte to the FIFO
// "held" in its working directory at that moment and waits until it can read a byte from the
// FIFO "go" there. Only the tests build this program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "process.h"
#include "program.h"

namespace {

kiv_point g_held_at = KIV_POINT_BEFORE_COMMIT;

void hold(kiv_point point) {
  if (point != g_held_at) return;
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
  const struct {
    const char* name;
    kiv_point point;
  } points[] = {{"copying", KIV_POINT_PLANNED},
                {"before", KIV_POINT_BEFORE_COMMIT},
                {"after", KIV_POINT_AFTER_COMMIT}};
  for (const auto& point : points) {
    if (at != nullptr && std::strcmp(at, point.name) == 0) {
      g_held_at = point.point;
      g_hold_hook = hold;
    }
  }
  return kiv_main(argc, argv);
}

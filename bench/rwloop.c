/* The plain copy loop the benchmark measures kiv against: read(2) and write(2) of 64 KiB,
   the size of kiv's copy buffer, from one file to a new one. No buffering library, no seeks.
   Usage: rwloop FROM TO */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buffer[65536];
  if (argc != 3) {
    fputs("usage: rwloop FROM TO\n", stderr);
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    perror("rwloop open");
    return 1;
  }
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) {
      perror("rwloop read");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer + done, (size_t)(got - done));
      if (put < 0) {
        perror("rwloop write");
        return 1;
      }
      done += put;
    }
  }
  return close(out) == 0 ? 0 : 1;
}

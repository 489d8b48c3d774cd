// kiv: re-packs a ZIP archive with the smaller stored copy of each file from a second one.

#include "program.h"

int main(int argc, char** argv) { return kiv_main(argc, argv); }

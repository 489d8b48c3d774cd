// The program kiv (program.cc): the command line, the terminal and the signals around one run.

#pragma once

// Runs the whole program on the command line; returns its exit status.
int kiv_main(int argc, char** argv);

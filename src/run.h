// The run's main sequence (run.cc).

#pragma once

// Runs the whole program on the command line; returns the exit status of a run that ends
// before any file is opened, and otherwise ends the process itself.
int kiv_main(int argc, char** argv);

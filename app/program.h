#pragma once
// The main routine of the program: command line, configuration checks,
// daemon start with the PID hand-over, signals, the one-shot commands, the
// engine run, and the exit code. Runs on the main thread of the process.

// Returns the process's exit code (0..255). A password among the arguments
// is overwritten in argv.
int MainProgram(int argc, char** argv);

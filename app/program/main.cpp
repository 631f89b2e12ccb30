/*
 * Opens the standard streams first; if that fails, MainProgram never runs.
 */
#include "app/halt.h"
#include "app/program.h"
#include "app/stdstreams.h"

int main(int argc, char** argv) {
  if (!OpenStandardStreams()) return kExitUnexpected;
  return MainProgram(argc, argv);
}

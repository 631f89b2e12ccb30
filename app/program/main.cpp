#include "app/program.h"

int main(int argc, char** argv) { return MainProgram(argc, argv); }

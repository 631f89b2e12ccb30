// The audio tests' helpers (temporary directory, sox) built into the manager
// tests too, so both make their test sounds the same way.
#include "../../audio/support/tools.cpp"

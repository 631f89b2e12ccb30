// The loopback peers of the socket tests (free ports, the real proxy
// runner) serve these tests too; they are built here from the one source.
#include "tests/net/support/sockpeers.cpp"
#include "tests/net/support/childprocess.cpp"

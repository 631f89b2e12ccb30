// The proxy daemons of the socket tests (danted, tinyproxy), shared with them.
#include "../../net/support/sockpeers.cpp"

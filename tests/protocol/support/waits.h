#pragma once
// The protocol tests wait with the socket tests' ceiling and helpers.
#include "../../net/support/waits.h"

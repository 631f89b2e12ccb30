#pragma once
// How long a test waits for an event that must come: an idle machine
// brings it at once, a loaded two-core machine running sanitized builds can
// take minutes, and every wait ends as soon as its event has come.
constexpr int kEventWaitMs = 120000;

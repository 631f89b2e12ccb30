#pragma once
// The soak run: the whole client (manager, real protocol thread, real audio
// engine and sound player, FILE radio lines) cycles through connect, login,
// voice and a dropped link against the test ZOL server started with
// --drop-seed, which drops every connection at a seeded random point
// (mid-login, after the login, mid-reception, mid-transmission). The run
// keys COS for the connections the server drops mid-transmission, so the
// client transmits there.
//
// It measures the process at three quiet moments (connecting off, link
// down): at the start, after a warm-up and at the end, and checks PTT at
// every new connection. Runs on the test thread; the figures are plain data.
#include <cstdint>
#include <string>

struct TSoakOptions {
  int32_t Cycles = 150;   // connections after the warm-up
  int32_t WarmUp = 10;    // connections before the warm-up figures
  int32_t Seed = 1;       // the server's drop seed
  int32_t CardSpeed = 8;  // the sound card runs this many times faster than real time
  int32_t StallMs = 15000;  // fails when no new connection starts for this long
  std::string Points;       // the server's --drop-points (empty: all)
};

// What /proc says about this process at one moment.
struct TProcessFigures {
  int32_t Fds = 0;
  int32_t Threads = 0;
  int32_t PoolFree = 0;
  int64_t RssKb = 0;
};
TProcessFigures ProcessFigures();

struct TSoakFigures {
  int32_t Connects = 0;  // connections started (warm-up included)
  int32_t Logins = 0;
  int32_t Transmissions = 0;  // connections on which COS was keyed
  double Seconds = 0;          // the measured cycles alone
  TProcessFigures Start, Warm, End;
  int32_t PoolFreeAfterStop = 0;
  int64_t PeakRssKb = 0;
  int32_t PttKeyedAtConnect = 0;  // new connections that found PTT keyed
  bool PttFileAfterStop = false;
  std::string Drops;  // the server's count of drop points hit
  std::string Text() const;
};

// Runs the soak; returns an empty text, or why it could not finish (the
// figures gathered so far are kept). Checking the figures is the caller's.
std::string RunSoak(const TSoakOptions& options, TSoakFigures& figures);

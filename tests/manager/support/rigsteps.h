#pragma once
// Small steps the manager tests share over TManagerRig: a talker's record
// and a fence that waits until the manager has served what was queued.
#include <gtest/gtest.h>

#include <atomic>

#include "fakeworkers.h"

inline TZOLClientRec Talker(const char16_t* id) {
  TZOLClientRec r;
  r.Id = id;
  r.Operator = u"Op";
  return r;
}

// Posts a keep-alive and waits until the manager has dispatched it (and so
// everything queued before it); seen counts the keep-alives dispatched.
inline void Fence(TManagerRig& rig, std::atomic<int32_t>& seen) {
  const int32_t before = seen;
  rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
  ASSERT_TRUE(WaitUntil([&] { return seen > before; }));
}

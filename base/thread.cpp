/*
 * Runs Execute on one pthread and follows its life with two kinds of state: the plain started_ and
 * joined_ belong to the owner's side, while the atomic flags are read across threads. Start comes
 * first, then WaitFor or Detach settles the handle once.
 */
#include "base/thread.h"

#include <string>

#include "base/error.h"
#include "base/fileops.h"

void NameThisThread(const char* name) noexcept {
  char cut[16] = {};
  // Stops one short of the zeroed buffer, so the name stays terminated.
  for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

TWorkerThread::~TWorkerThread() {
  // The derived part is gone by now, so WakeUp resolves to the empty base version.
  Terminate();
  WaitFor();
}

void TWorkerThread::Start() {
  if (started_) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  const int rc = pthread_create(&thread_, &attr, &TWorkerThread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw Exception("error [" + std::to_string(rc) + "] of creating thread: " + SysErrorTextA(rc));
  started_ = true;
}

void TWorkerThread::Terminate() noexcept {
  terminated_.store(true, std::memory_order_release);
  WakeUp();
}

void TWorkerThread::WaitFor() noexcept {
  if (started_ && !joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
}

void TWorkerThread::Detach() noexcept {
  if (started_ && !joined_) {
    pthread_detach(thread_);
    joined_ = true;
  }
}

void* TWorkerThread::Entry(void* self) {
  auto* t = static_cast<TWorkerThread*>(self);
  NameThisThread(t->name_);
  t->running_.store(true, std::memory_order_release);
  try {
    t->Execute();
  } catch (...) {
    // A worker's loop catches its own errors per pass; anything that still
    // escapes must not take the process down with std::terminate.
  }
  // Set before AfterFinished, so a waiter it wakes already sees Finished() true.
  t->finished_.store(true, std::memory_order_release);
  t->AfterFinished();
  return nullptr;
}

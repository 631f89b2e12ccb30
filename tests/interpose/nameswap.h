#pragma once
// What another account that may write a file's folder could do between any
// two steps of the code that opens the file, made to happen at one chosen
// step every time: what is at the file's name is exchanged with another
// object in that folder (the account's own file, or its link to a file only
// root may read), by one atomic rename. The open, openat, fopen and fopen64
// calls of the test program (defined in it, so that they come before the C
// library's) watch for that step while a TNameSwap is armed and only pass
// the call on otherwise. One TNameSwap at a time, armed by the test's main
// thread; a child forked while it is armed carries it on in its own memory.
#include <sys/types.h>

#include <string>

// The step at which the spare object is put at the name. The steps are told
// by the name and flags of the opens: the trust check's walk opens each
// entry from its folder to judge it (openat(folder, entry, O_PATH)) and at
// last opens the judged file for reading from that folder (the reopen).
enum class TSwapAt {
  // Right after the walk opened the entry, for good.
  WalkOpened,
  // Right after the walk opened the entry, and back right before the reopen:
  // only while the file is judged.
  WhileJudged,
  // Right after the reopen, for good.
  Reopened,
  // Around each open of the name for reading that is not a reopen (a read by
  // name): in right before it, back right after it.
  LaterReads,
  // Right after a file of the name's entry is made in another folder (an
  // edit's new content, staged), for good.
  Staged,
};

class TNameSwap {
 public:
  // Arms the exchange of what is at name (an entry in an existing folder)
  // with what is at spare (beside it) at step at.
  TNameSwap(const std::string& name, const std::string& spare, TSwapAt at);
  // Disarms, and puts the spare back at its own name if it is at name now.
  ~TNameSwap();
  TNameSwap(const TNameSwap&) = delete;
  TNameSwap& operator=(const TNameSwap&) = delete;

  // Whether the spare object stands at the name now.
  bool SwappedIn() const;

 private:
  std::string name_, spare_;
  dev_t spareDev_ = 0;
  ino_t spareIno_ = 0;
};

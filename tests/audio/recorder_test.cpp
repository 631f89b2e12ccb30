/*
 * Checks the parts of the recorder that need no thread: the folder and file names built from a
 * timestamp, the WAV header, and the release of queued commands.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RecordingFiles, DirectoryAndNameFollowTheModes) {
  TTimestampParts at;
  at.Year = 2024, at.Month = 5, at.Day = 7, at.Hour = 15, at.Minute = 3, at.Second = 2, at.Millisecond = 45;
  const char* const dirs[] = {"/r/", "/r/2024/05/07/", "/r/202405/07/", "/r/20240507/", "/r/2024/0507/"};
  for (uint8_t mode = 0; mode < 5; ++mode) EXPECT_EQ(RecordingDir("/r", mode, at), dirs[mode]);
  // A folder that already ends in a slash does not get a second one.
  EXPECT_EQ(RecordingDir("/r/", 0, at), "/r/");
  // Format 0 adds the milliseconds, padded to three digits: 45 becomes 045.
  EXPECT_EQ(RecordingName(0, at, 'S'), "20240507150302045S.wav");
  EXPECT_EQ(RecordingName(1, at, 'R'), "20240507150302R.wav");
}

TEST(RecordingFiles, HeaderDescribesMono16BitAt8000) {
  uint8_t h[44];
  MakeRecordingHeader(640, h);
  // 640 data bytes are 0x0280 and the RIFF size is 640 + 36 = 676, or 0x02A4.
  const uint8_t expected[44] = {'R', 'I', 'F', 'F', 0xA4, 0x02, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0,
                                2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x02, 0, 0};
  EXPECT_EQ(0, std::memcmp(h, expected, 44));
}

TEST(RecorderQueues, UnknownKindsAreRefusedByTheDisposals) {
  TZOLSoundWriterCommand odd;
  odd.Kind = 9;
  try {
    // The command lives on the stack, so Dispose has to throw before it releases anything.
    TZOLSoundWriterQueue::Dispose(&odd);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "SoundWriter: Dispose: Unknown command");
  }
  // Held items of every other kind are released with the queues.
  TZOLSoundWriterQueue queue;
  for (uint8_t kind : {kWriterPrepare, kWriterApprove, kWriterData, kWriterDiscard, kWriterFinish}) {
    // The object's type has to fit its Kind, since the disposal is chosen by Kind. The queue owns
    // the item once it is pushed.
    TZOLSoundWriterCommand* c = kind == kWriterPrepare ? new TZOLSoundWriterCommandPrepare
                                : kind == kWriterData  ? new TZOLSoundWriterCommandData
                                                       : new TZOLSoundWriterCommand;
    c->Kind = kind;
    queue.PushItem(c);
  }
}

}  // namespace

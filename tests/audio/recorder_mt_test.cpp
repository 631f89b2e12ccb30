/*
 * Runs the sound recorder with its own thread and real files, and checks the recordings, the
 * script started for each one and the reported errors. A test fills in the settings, calls Make,
 * and then sends Prepare, Approve, frames and Finish as requests that the thread serves later.
 * Results come back through callbacks that append to lists under a mutex and wake the waiting
 * test. A test therefore waits for a count of files or errors before it looks at the disk, and
 * calls Stop before it reads the lists without the lock.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../net/support/scriptfile.h"
#include "audio/recorder.h"
#include "base/datetime.h"
#include "base/utf8.h"
#include "client/recorderdir.h"
#include "support/tools.h"
#include "support/waitlog.h"

namespace fs = std::filesystem;

namespace {

std::u16string W(const std::string& s) { return DecodeUtf8(s); }

// The buffer starts as zeros, so a missing file, or one that ends before the offset, reads as 0.
// The polling test relies on that while a file is still growing.
uint32_t Le32At(const std::string& path, std::streamoff at) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(at);
  uint8_t b[4] = {};
  f.read(reinterpret_cast<char*>(b), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

// Every file below dir, sorted.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  // The directory iterator throws on a missing folder, and some tests expect that no folder was
  // made.
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Fixture that owns the recorder, a temporary program folder and the lists its callbacks fill.
// Each test adjusts the settings before Make, because the recorder is built from them there.
class RecorderTest : public ::testing::Test {
 protected:
  // Settings of the recorder under test; Make() creates and starts it.
  TZOLSystemParameters system;
  TZOLWriterCfgParams settings;

  void SetUp() override {
    system.ProgramDir = W(tmp.Path());
    system.LogRecorder = true;
    system.LogExec = true;
    settings.Enabled = true;
    // Relative to ProgramDir, so the recordings land in recDir.
    settings.Dir = u"rec/";
    // An hour, so that no file rolls over unless a test lowers it.
    settings.MaxRecordTime = 3600;
  }

  // Builds a recorder from the current settings and starts it. The callbacks are set before Start
  // so that the thread finds them in place from its first request. The lists are not emptied here;
  // a test that calls Make again sees earlier entries unless it clears them.
  void Make() {
    rec = std::make_unique<TZOLSoundWriter>(system, settings, u"zol.cfg");
    rec->OnFileWritten = [this](const std::u16string& p) {
      std::lock_guard l(mu);
      written.push_back(EncodeUtf8(p));
      cv.notify_all();
    };
    rec->OnError = [this](const std::u16string& t) {
      std::lock_guard l(mu);
      errors.push_back(EncodeUtf8(t));
      cv.notify_all();
    };
    // No wake-up here: nothing waits for these lines, they are read after Stop.
    rec->OnExecLog = [this](const std::u16string& t) {
      std::lock_guard l(mu);
      execLogs.push_back(EncodeUtf8(t));
    };
    rec->Start();
  }

  // Writes frames whose samples all carry the frame's number.
  void Frames(int from, int count) {
    // 320 samples are 640 bytes, or 40 ms at 8000 Hz. The buffer is refilled right after Write
    // returns, so the numbers found in the file also show that each frame was kept by value.
    std::vector<int16_t> frame(320);
    for (int k = from; k < from + count; ++k) {
      std::fill(frame.begin(), frame.end(), static_cast<int16_t>(k));
      rec->Write(frame.data(), 640);
    }
  }

  // Blocks until that many files were reported, up to the ceiling. A failed ASSERT here returns
  // from this helper only; the calling test goes on.
  void WaitWritten(size_t files) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kAudioWaitCeiling, [&] { return written.size() >= files; }))
        << written.size() << " files";
  }
  void WaitErrors(size_t count) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kAudioWaitCeiling, [&] { return errors.size() >= count; }));
  }
  // Stops the thread: every request made before has been served.
  void Stop() { rec.reset(); }

  // sox reads the file, so the header is judged by an independent program as well as the samples.
  std::vector<int16_t> Decoded(const std::string& wav) {
    RunTool("sox -D " + wav + " -t raw -e signed-integer -b 16 -L " + tmp.File("decoded.raw"));
    return ReadRaw16(tmp.File("decoded.raw"));
  }

  TTempDir tmp;
  // Initialized from tmp, which therefore has to be declared first.
  std::string recDir = tmp.File("rec");
  std::unique_ptr<TZOLSoundWriter> rec;
  // Guards the three lists below, which the callbacks fill while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> written, errors, execLogs;
};

TEST_F(RecorderTest, ServerTalkBecomesAFileWithHeldFramesFirstAndRunsTheScript) {
  settings.SubdirMode = 1;
  settings.FileNameFormat = 1;
  const std::string args = tmp.File("args.txt");
  // The blank in the script's name checks that the path is passed on and logged as one word.
  settings.Script = W(WriteScript(tmp.File("on file.sh"), ArgsRecorderBody(args)));
  Make();
  rec->SetTalkerId(u"1234");
  rec->Prepare(kRecordServer, u"FM 145", u"a\nb", u"OK1AB John", u"", u"CZ");
  Frames(0, 3);  // held until the approval
  rec->Approve();
  Frames(3, 22);
  rec->Finish();
  WaitWritten(1);

  const std::string path = written[0];
  TTimestampParts now;
  DecodeNow(now);
  const std::string expectedDir = RecordingDir(recDir, 1, now);
  EXPECT_EQ(path.substr(0, expectedDir.size()), expectedDir);
  const std::string name = fs::path(path).filename().string();
  // Fourteen digits of date and time, one letter for the direction and ".wav".
  EXPECT_EQ(name.size(), 14u + 1 + 4);
  EXPECT_TRUE(name.ends_with("S.wav")) << name;

  // 25 frames of 640 bytes are 16000 bytes, one second, behind a 44-byte header. The size field at
  // offset 40 holds 16000 and the one at offset 4 holds 16036, the file less its first 8 bytes.
  EXPECT_EQ(fs::file_size(path), 44u + 25 * 640);
  EXPECT_EQ(Le32At(path, 40), 25u * 640);
  EXPECT_EQ(Le32At(path, 4), 25u * 640 + 36);
  EXPECT_EQ(RunTool("soxi -r " + path), "8000\n");
  EXPECT_EQ(RunTool("soxi -c " + path), "1\n");
  EXPECT_EQ(RunTool("soxi -b " + path), "16\n");
  const std::vector<int16_t> samples = Decoded(path);
  ASSERT_EQ(samples.size(), 25u * 320);
  // The first sample of each frame is the frame's number, so this shows that the three held frames
  // come first and that none is missing or doubled.
  for (int k = 0; k < 25; ++k) ASSERT_EQ(samples[k * 320], k) << "frame " << k;

  ASSERT_TRUE(WaitForFile(args));
  const std::string pid = std::to_string(::getpid());
  // Eleven arguments on thirteen lines in all: the count takes a line of its own and the line
  // break inside "a\nb" splits one argument in two. The 1000 is the length in milliseconds, 25
  // frames of 40 ms.
  EXPECT_EQ(ReadLines(args), (std::vector<std::string>{"11", "[" + path + "]", "[S]", "[FM 145]", "[a", "b]",
                                                       "[OK1AB John]", "[ ]", "[CZ]", "[1234]", "[1000]",
                                                       "[zol.cfg]", "[" + pid + "]"}));
  Stop();
  ASSERT_EQ(execLogs.size(), 1u);
  // The log line quotes words with blanks, shows the empty argument as a pair of quotes and writes
  // the line break as \x000A, so that one start stays on one line.
  EXPECT_EQ(execLogs[0], "\"" + tmp.File("on file.sh") + "\" " + path + " S \"FM 145\" a\\x000Ab \"OK1AB John\" \"\" CZ 1234 1000 zol.cfg " + pid);
  EXPECT_TRUE(errors.empty());
}

TEST_F(RecorderTest, RefusedOrDisabledRecordingsLeaveNoFile) {
  settings.Direction = RECORDER_DIRECTION_RADIO;
  Make();
  EXPECT_FALSE(rec->ServerAllowed());
  EXPECT_TRUE(rec->RadioAllowed());
  try {
    // The refusal is thrown to the caller at once and does not go through OnError.
    rec->Prepare(kRecordServer, u"", u"", u"", u"", u"");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Recording direction not allowed");
  }
  // A transmission whose floor request was refused.
  rec->Prepare(kRecordRadio, u"b", u"d", u"c", u"t", u"n");
  Frames(0, 5);
  // The frames were held without an approval, so dropping them leaves nothing to write, and the
  // Finish after it must not raise an error.
  rec->Discard();
  rec->Finish();
  Stop();
  EXPECT_TRUE(FilesBelow(recDir).empty());
  EXPECT_TRUE(errors.empty());

  // A disabled recorder accepts the whole sequence silently. The folder must not exist afterwards,
  // which also covers the discarded recording above.
  settings.Enabled = false;
  Make();
  rec->Prepare(kRecordRadio, u"b", u"d", u"c", u"t", u"n");
  rec->Approve();
  Frames(0, 5);
  rec->Finish();
  Stop();
  EXPECT_FALSE(fs::exists(recDir));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RecorderTest, LongTalkRollsOverIntoFilesOfMaxRecordTime) {
  // SHORT names: the files opened within one second must not overwrite each other.
  settings.MaxRecordTime = 60;
  settings.FileNameFormat = 1;
  const std::string runs = tmp.File("runs.txt");
  // The ninth argument is the length in milliseconds, so each finished file adds one line.
  settings.Script = W(WriteScript(tmp.File("run.sh"), "echo \"$9\" >> '" + runs + "'"));
  Make();
  rec->Prepare(kRecordRadio, u"b", u"d", u"c", u"t", u"n");
  rec->Approve();
  // 25 frames make a second, so these 3750 frames are 150 seconds: two full files of 60 and one of
  // 30.
  Frames(0, 150 * 25);
  rec->Finish();
  WaitWritten(3);
  Stop();

  ASSERT_EQ(written.size(), 3u);
  const int seconds[] = {60, 60, 30};
  int frame = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string& f = written[i];
    EXPECT_TRUE(f.ends_with(".wav"));
    EXPECT_EQ(fs::file_size(f), 44u + seconds[i] * 16000u) << f;
    EXPECT_EQ(Le32At(f, 40), seconds[i] * 16000u);
    const std::vector<int16_t> samples = Decoded(f);
    ASSERT_EQ(samples.size(), seconds[i] * 8000u);
    // The files must continue without a gap: they start at frames 0, 1500 and 3000.
    EXPECT_EQ(samples.front(), static_cast<int16_t>(frame));
    frame += seconds[i] * 25;
  }
  EXPECT_EQ(FilesBelow(recDir).size(), 3u);
  // The scripts run on their own, after the files are reported.
  EXPECT_TRUE(WaitUntil([&] { return ReadLines(runs).size() >= 3; }));
  std::vector<std::string> lengths = ReadLines(runs);
  // The scripts may finish in any order, so the lines are sorted before comparing.
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<std::string>{"30000", "60000", "60000"}));
}

TEST_F(RecorderTest, PlantedLinksAreNotFollowedAndOpenFilesStayPlayable) {
  settings.FileNameFormat = 1;
  ASSERT_TRUE(fs::create_directory(recDir));
  const std::string victim = tmp.File("victim");
  std::ofstream(victim) << "keep";
  TTimestampParts now;
  DecodeNow(now);
  // Links are planted at the names for this second and the next two, so the recorder meets one
  // even if the clock ticks before it opens its file.
  for (int ahead = 0; ahead < 3; ++ahead) {
    TTimestampParts t = now;
    DateTime dt;
    ASSERT_TRUE(TryEncodeDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, 0, dt));
    // Going through DateTime carries seconds over into minutes and hours; 1/86400 of a day is one
    // second.
    DecodeDateTime(dt + ahead / 86400.0, t);
    fs::create_symlink(victim, recDir + "/" + RecordingName(1, t, 'S'));
  }
  Make();
  rec->Prepare(kRecordServer, u"b", u"d", u"c", u"t", u"n");
  rec->Approve();
  // 60 frames are 38400 bytes, so the first 32768 reach the disk while the rest is still buffered.
  Frames(0, 60);  // more than one write buffer

  // Before the talk ends, the header already counts what reached the file.
  // The recorder sets it just after the write buffer reached the file: the
  // file's size comes first.
  std::string file;
  const bool counted = WaitUntil([&] {
    // FilesBelow also returns the planted links, because they lead to a regular file, so they are
    // skipped here.
    for (const auto& f : FilesBelow(recDir))
      if (!fs::is_symlink(f) && fs::file_size(f) >= 32768) file = f;
    return !file.empty() && Le32At(file, 40) == fs::file_size(file) - 44;
  });
  ASSERT_FALSE(file.empty());
  // The plain name was taken by a link, so the recorder moved on to the same name with a suffix.
  EXPECT_NE(file.find("S_1.wav"), std::string::npos) << file;
  EXPECT_TRUE(counted) << "header " << Le32At(file, 40) << ", file " << fs::file_size(file);
  // At least 32768 bytes less the header are 16362 samples.
  EXPECT_GE(Decoded(file).size(), 16000u);

  rec->Finish();
  WaitWritten(1);
  Stop();
  EXPECT_EQ(fs::file_size(file), 44u + 60 * 640);
  EXPECT_EQ(Le32At(file, 4), fs::file_size(file) - 8);
  EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"keep"});
}

// A link planted at the recorder folder or at a date folder below it is not
// followed, and a folder another user owns is not used: that account would
// choose where the recordings go, or read them. Nothing is written anywhere.
TEST_F(RecorderTest, AFolderLinkOrAFolderOfAnotherUserIsRefused) {
  TTimestampParts now;
  DecodeNow(now);
  const std::string year = std::to_string(now.Year), target = tmp.File("target");
  struct TCase {
    const char* What;
    bool NeedsRoot;
    std::function<void()> Make;
    std::string Error;
  } cases[] = {
      {"a link at the folder", false, [&] { fs::create_directory_symlink(target, recDir); },
       "Recorder folder \"" + recDir + "\" is a symbolic link, not a folder: refused"},
      {"a link at a date folder", false,
       [&] {
         fs::create_directory(recDir);
         fs::create_directory_symlink(target, recDir + "/" + year);
       },
       "Recorder folder \"" + recDir + "/" + year + "\" is a symbolic link, not a folder: refused"},
      {"a folder of nobody", true,
       [&] {
         fs::create_directory(recDir);
         // The ASSERT leaves only this lambda.
         ASSERT_EQ(::chown(recDir.c_str(), 65534, 65534), 0);
       },
       "Recorder folder \"" + recDir + "\" belongs to another user (UID 65534): refused"},
  };
  // Puts a year folder directly below the recorder folder, which is where the second case plants
  // its link.
  settings.SubdirMode = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Giving a folder to another user takes root, so the case is left out otherwise.
    if (c.NeedsRoot && ::geteuid() != 0) continue;
    fs::create_directory(target);
    c.Make();
    // No recorder runs at this point, so the list can be emptied without the lock.
    errors.clear();
    Make();
    rec->Prepare(kRecordServer, u"b", u"d", u"c", u"t", u"n");
    rec->Approve();
    Frames(0, 2);
    rec->Finish();
    WaitErrors(1);
    Stop();
    // Exactly one error: the frames and the Finish after the failed open add none.
    EXPECT_EQ(errors, std::vector<std::string>{c.Error});
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(fs::is_empty(target));
    // Removing a link does not touch what it leads to, so the target is removed separately and the
    // next case starts afresh.
    fs::remove_all(recDir);
    fs::remove_all(target);
  }
}

TEST_F(RecorderTest, StateErrorsAreReportedAndAFailedOpenKeepsNothingForLater) {
  // The recorder directory cannot be made: a plain file stands in its way.
  std::ofstream(recDir) << "x";
  const std::string missing = tmp.File("missing.sh");
  settings.Script = W(missing);
  Make();
  rec->Approve();  // nothing prepared
  rec->Prepare(kRecordServer, u"b", u"d", u"c", u"t", u"n");
  Frames(0, 2);
  rec->Approve();  // fails: stays PREPARED, frames held
  Frames(2, 2);
  rec->Finish();   // drops them
  // The requests are served on the recorder's thread. Both errors must be in before the obstacle
  // goes, or the first recording might still open.
  WaitErrors(2);
  fs::remove(recDir);
  rec->Prepare(kRecordServer, u"b", u"d", u"c", u"t", u"n");
  Frames(100, 1);
  rec->Approve();
  rec->Finish();
  WaitWritten(1);
  Stop();

  ASSERT_GE(errors.size(), 3u);
  // Errors keep the order of the requests: the early Approve, the failed open, then the script
  // that cannot be started.
  EXPECT_EQ(errors[0], "Approve: state is not PREPARED");
  EXPECT_NE(errors[1].find(recDir), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2], "EXEC: Error of execiting \"" + missing + "\": No such file or directory");
  const std::vector<int16_t> samples = Decoded(written[0]);
  // One frame, starting with 100: none of the four frames from the failed recording was carried
  // over.
  ASSERT_EQ(samples.size(), 320u);
  EXPECT_EQ(samples[0], 100);
}

}  // namespace

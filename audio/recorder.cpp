/*
 * Records talks to WAV files on a worker thread. The public calls turn into command objects on
 * queue_, which Execute pops and RunCommand applies to a state that goes from IDLE through
 * PREPARED to APPROVED. Audio waits in held_ until Approve opens a file; from then on WriteHeld
 * moves it through the buffered writer, starting a new file at the sample limit. Finish closes the
 * file, which reports it and starts the configured script. State, open file and held audio are
 * handled by the worker's code, so the callers' side just queues requests.
 */
#include "audio/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/paths.h"
#include "base/regularfile.h"
#include "client/recorderdir.h"
#include "net/runner.h"

namespace {

constexpr int32_t kDefaultMaxRecordTime = 3600;
constexpr int kMaxNameTries = 100;

// Stores the lowest byte first, as RIFF requires, whatever the byte order of the machine: 36
// becomes the bytes 36, 0, 0, 0.
void Put32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Opens the folder name inside at (AT_FDCWD: a path from the working
// folder), made when missing (with its parents, from at), never through a
// link. Raises, naming path, when a link or something else than a folder,
// or a folder another user than this one or root owns, is there: another
// account would choose, or see, where the recordings go.
int OpenRecorderFolder(int at, const std::string& name, const std::string& path) {
  // Runs at most twice: made permits one attempt at creating the folder, and if it is still
  // missing after that, the open error is raised.
  for (bool made = false;; made = true) {
    int fd;
    do {
      fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat st = {};
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        RaiseFileGetAttrError(e, path);
      }
      // Ownership is read from the opened descriptor, not from the path, so the folder checked is
      // the very one returned. The caller has to close it.
      if (st.st_uid == 0 || st.st_uid == ::geteuid()) return fd;
      ::close(fd);
      throw Exception("Recorder folder \"" + path + "\" belongs to another user (UID " + std::to_string(st.st_uid) +
                      "): refused");
    }
    const int e = errno;
    if (e == ENOENT && !made) {
      // A path from the working folder may lack several levels, while a name below an open folder
      // is a single level. For the latter EEXIST is no failure: someone else made the entry in
      // between, and the next round opens and checks it.
      if (at == AT_FDCWD)
        ForceDirectoriesOrRaise(name);
      else if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        RaiseCreateDirError(errno, path);
      continue;
    }
    // The open flags reject a link with either of these codes, depending on the system. This
    // second look serves the wording of the message; if a folder has appeared there meanwhile, the
    // plain open error is raised below.
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      const char* kind = NotRegularKind(st.st_mode);
      throw Exception("Recorder folder \"" + path + "\" is " + (kind != nullptr ? kind : "a file") +
                      ", not a folder: refused");
    }
    RaiseFileOpenError(e, path);
  }
}

std::u16string Decimal(uint64_t value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

std::string Digits(const char* format, int a, int b = 0, int c = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Zero or less means the default, 3600 s or 28,800,000 samples; 10 is raised to 60 s, or 480,000.
// The top of 86400 s comes to 1,382,400,000 bytes of audio, which fits the 32-bit size fields of
// the header.
uint64_t SampleLimit(int32_t maxRecordTime) noexcept {
  if (maxRecordTime <= 0) maxRecordTime = kDefaultMaxRecordTime;
  return static_cast<uint64_t>(std::clamp(maxRecordTime, 60, 86400)) * 8000;
}

}  // namespace

// ---- queues ----

void TZOLSoundWriterQueue::Dispose(void* item) {
  auto* command = static_cast<TZOLSoundWriterCommand*>(item);
  switch (command->Kind) {
    case kWriterPrepare:
      delete static_cast<TZOLSoundWriterCommandPrepare*>(command);
      break;
    case kWriterData:
      delete static_cast<TZOLSoundWriterCommandData*>(command);
      break;
    case kWriterApprove:
    case kWriterDiscard:
    case kWriterFinish:
      delete command;
      break;
    default:
      throw Exception("SoundWriter: Dispose: Unknown command");
  }
}

void TZOLSoundWriterDempher::FreeItem(void* item) {
  auto* command = static_cast<TZOLSoundWriterCommand*>(item);
  if (command->Kind != kWriterData) throw Exception("TZOLSoundWriterDempher.DeleteData: Unknown command");
  delete static_cast<TZOLSoundWriterCommandData*>(command);
}

// ---- file layout ----

void MakeRecordingHeader(uint32_t dataBytes, uint8_t header[44]) noexcept {
  std::memcpy(header, "RIFF\0\0\0\0WAVEfmt ", 16);
  // The RIFF size leaves out its own first 8 bytes, which makes 44 - 8 = 36 on top of the audio:
  // one second, 16000 bytes, gives 16036.
  Put32(header + 4, dataBytes + 36);
  Put32(header + 16, 16);
  header[20] = 1, header[21] = 0;  // PCM
  header[22] = 1, header[23] = 0;  // mono
  Put32(header + 24, 8000);
  // Bytes per second: 8000 samples of 2 bytes each.
  Put32(header + 28, 16000);
  header[32] = 2, header[33] = 0;
  header[34] = 16, header[35] = 0;
  std::memcpy(header + 36, "data", 4);
  Put32(header + 40, dataBytes);
}

// For month 3 and day 5, modes 1 to 4 append YYYY/03/05/, YYYY03/05/, YYYY0305/ and YYYY/0305/;
// another value leaves the base folder. OpenFile appends the file name directly, so the result has
// to end in a slash.
std::string RecordingDir(const std::string& base, uint8_t subdirMode, const TTimestampParts& at) {
  std::string dir = IncludeSlashA(base);
  switch (subdirMode) {
    case 1: return dir + Digits("%04d/%02d/%02d/", at.Year, at.Month, at.Day);
    case 2: return dir + Digits("%04d%02d/%02d/", at.Year, at.Month, at.Day);
    case 3: return dir + Digits("%04d%02d%02d/", at.Year, at.Month, at.Day);
    case 4: return dir + Digits("%04d/%02d%02d/", at.Year, at.Month, at.Day);
    default: return dir;
  }
}

std::string RecordingName(uint8_t fileNameFormat, const TTimestampParts& at, char letter) {
  std::string name = Digits("%04d%02d%02d", at.Year, at.Month, at.Day) +
                     Digits("%02d%02d%02d", at.Hour, at.Minute, at.Second);
  // Without the milliseconds, two recordings of one direction can get the same name within a
  // second, which OpenFile settles with a suffix.
  if (fileNameFormat == 0) name += Digits("%03d", at.Millisecond);
  return name + letter + ".wav";
}

// ---- buffered writer ----

void TZOLSoundWriter::TBufWriter::Attach(int fd) noexcept {
  fd_ = fd;
  held_ = 0;
  onDisk_ = 0;
}

// A result of 0 can mean that the bytes are merely buffered; an error of the disk may therefore
// show up in a later Write or in the closing Flush.
int TZOLSoundWriter::TBufWriter::Write(const void* bytes, size_t count) noexcept {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const size_t n = std::min(count, buffer_.size() - held_);
    std::memcpy(buffer_.data() + held_, p, n);
    held_ += n;
    p += n;
    count -= n;
    if (held_ == buffer_.size())
      if (const int rc = Flush(); rc != 0) return rc;
  }
  return 0;
}

int TZOLSoundWriter::TBufWriter::Flush() noexcept {
  size_t done = 0;
  int rc = 0;
  // A write may take part of the data, so the loop goes on from where it stopped. A write that
  // takes nothing without an error code is reported as -1, which keeps the loop from spinning.
  while (done < held_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, held_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = n < 0 ? errno : -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // What did not reach the file is dropped: the header never counts it.
  onDisk_ += done;
  held_ = 0;
  return rc;
}

// ---- requests ----

TZOLSoundWriter::TZOLSoundWriter(const TZOLSystemParameters& system, const TZOLWriterCfgParams& recorder,
                                 std::u16string configFileName)
    : TWorkerThread("recorder"),
      serverAllowed_(recorder.Direction == RECORDER_DIRECTION_BOTH ||
                     recorder.Direction == RECORDER_DIRECTION_SERVER),
      radioAllowed_(recorder.Direction == RECORDER_DIRECTION_BOTH ||
                    recorder.Direction == RECORDER_DIRECTION_RADIO),
      logRecorder_(system.LogRecorder),
      logExec_(system.LogExec),
      fileNameFormat_(recorder.FileNameFormat),
      subdirMode_(recorder.SubdirMode),
      sampleLimit_(SampleLimit(recorder.MaxRecordTime)),
      configFileName_(std::move(configFileName)),
      enabled_(recorder.Enabled) {
  const std::u16string dir = recorder.Dir.empty() ? std::u16string(u"recorder") : recorder.Dir;
  baseDir_ = WideToSys(ExcludeSlashes(ResolvePath(dir, system.ProgramDir)));
  // An empty script_ later tells CloseFile that there is nothing to start.
  if (!recorder.Script.empty()) script_ = ResolvePath(recorder.Script, system.ProgramDir);
}

// The thread uses the queues and the writer of this object, so it must have ended before they are
// destroyed.
TZOLSoundWriter::~TZOLSoundWriter() {
  TerminateAndWake();
  WaitFor();
}

void TZOLSoundWriter::TerminateAndWake() noexcept {
  // Cleared before the stop request, so that new requests are turned away first.
  enabled_.store(false, std::memory_order_release);
  Terminate();
}

// Takes ownership in either case: when the push fails, the command is freed here and the caller
// must not touch it again.
void TZOLSoundWriter::Post(TZOLSoundWriterCommand* command) {
  try {
    queue_.PushItem(command);
  } catch (...) {
    TZOLSoundWriterQueue::Dispose(command);
    throw;
  }
}

void TZOLSoundWriter::PostKind(uint8_t kind) {
  if (!Enabled()) return;
  auto* command = new TZOLSoundWriterCommand;
  command->Kind = kind;
  Post(command);
  waiter_.Signal();
}

void TZOLSoundWriter::Prepare(uint8_t direction, std::u16string_view bandChannel,
                              std::u16string_view description, std::u16string_view callName,
                              std::u16string_view city, std::u16string_view country) {
  if (!Enabled()) return;
  // Checked before anything is allocated or queued, so a refused direction leaves the recorder as
  // it was.
  if (!((direction == kRecordServer && serverAllowed_) || (direction == kRecordRadio && radioAllowed_)))
    throw Exception("Recording direction not allowed");
  auto* command = new TZOLSoundWriterCommandPrepare;
  command->Kind = kWriterPrepare;
  command->Direction = direction;
  command->BandChannel = bandChannel;
  command->Description = description;
  command->CallName = callName;
  command->City = city;
  command->Country = country;
  command->TalkerId = talkerId_;
  Post(command);  // the next request wakes the thread
}

void TZOLSoundWriter::Approve() { PostKind(kWriterApprove); }
void TZOLSoundWriter::Discard() { PostKind(kWriterDiscard); }
void TZOLSoundWriter::Finish() { PostKind(kWriterFinish); }

void TZOLSoundWriter::Write(const void* samples, int32_t bytes) {
  if (!Enabled()) return;
  auto* command = new TZOLSoundWriterCommandData;
  command->Kind = kWriterData;
  // Bytes beyond kWriterDataMax are dropped, so longer audio has to be split by the caller; a
  // negative count becomes 0. The samples are copied, which leaves the caller's buffer free for
  // reuse on return.
  command->Count = std::clamp(bytes, 0, kWriterDataMax);
  if (command->Count > 0) std::memcpy(command->Bytes, samples, static_cast<size_t>(command->Count));
  Post(command);
  waiter_.Signal();
}

// ---- the thread ----

void TZOLSoundWriter::Error(const std::u16string& text) {
  if (OnError) OnError(text);
}

void TZOLSoundWriter::Execute() {
  waiter_.Sleep(kWaitInfinite);
  while (!Terminated()) {
    try {
      void* item;
      while (queue_.PopItem(item)) {
        auto* command = static_cast<TZOLSoundWriterCommand*>(item);
        // The command has already left the queue, so it has to be freed here before leaving the
        // loop.
        if (Terminated()) {
          TZOLSoundWriterQueue::Dispose(command);
          break;
        }
        // Tells who owns the command after RunCommand: true means that held_ took it over and it
        // must not be freed here. An exception in one command is reported, and the next command
        // still runs.
        bool kept = false;
        try {
          RunCommand(command, kept);
        } catch (const std::exception& e) {
          Error(IconvUtf8ToWide(e.what()));
        }
        if (!kept) TZOLSoundWriterQueue::Dispose(command);
      }
      if (!Terminated()) waiter_.Sleep(kWaitInfinite);
    } catch (const std::exception& e) {
      Error(u"Main Loop: " + IconvUtf8ToWide(e.what()));
      // Back to IDLE without leaving a file open or audio held for the next talk.
      try {
        CloseFile();
      } catch (...) {
      }
      state_ = IDLE;
      held_.ClearQueue();
    }
  }
  // A recording cut short by termination still gets its buffered audio, its final sizes and its
  // script.
  try {
    CloseFile();
  } catch (const std::exception& e) {
    Error(IconvUtf8ToWide(e.what()));
  }
}

void TZOLSoundWriter::RunCommand(TZOLSoundWriterCommand* command, bool& kept) {
  switch (command->Kind) {
    case kWriterPrepare:
      if (state_ == APPROVED) throw Exception("Prepare: state is APPROVED");
      // A second Prepare while PREPARED changes nothing: the details of the first talk and the
      // audio held for it stay.
      if (state_ == IDLE) {
        talk_ = *static_cast<TZOLSoundWriterCommandPrepare*>(command);
        state_ = PREPARED;
      }
      break;
    case kWriterApprove:
      if (state_ != PREPARED) throw Exception("Approve: state is not PREPARED");
      // OpenFile moves the state to APPROVED, which WriteHeld needs in order to write. If it
      // throws, the state is still PREPARED and the held audio is kept until Discard or Finish.
      OpenFile();
      WriteHeld();
      break;
    case kWriterData:
      // Audio outside a talk is not kept, so Execute frees it.
      if (state_ == IDLE) break;
      held_.PushItem(command);
      // Set after the push and before WriteHeld. If the push throws, Execute still frees the
      // command; once pushed, WriteHeld may free it and then throw, and Execute would free it
      // twice.
      kept = true;
      if (state_ == APPROVED) WriteHeld();
      break;
    case kWriterDiscard:
      if (state_ != PREPARED) throw Exception("Discard: state is not PREPARED");
      // Drops the audio gathered so far but stays PREPARED, so audio that follows is held anew
      // until Approve or Finish.
      held_.ClearQueue();
      break;
    case kWriterFinish:
      try {
        if (state_ == APPROVED) {
          WriteHeld();
          CloseFile();
        }
      } catch (...) {
        // Without this reset a failed close could leave APPROVED behind, and the next Prepare
        // would be rejected.
        state_ = IDLE;
        held_.ClearQueue();
        throw;
      }
      state_ = IDLE;
      held_.ClearQueue();
      break;
    default:
      throw Exception("Unknown command");
  }
}

void TZOLSoundWriter::OpenFile() {
  if (writer_.Fd() >= 0) {
    int fd = writer_.Fd();
    CloseFdVar(fd);
    writer_.Attach(-1);
  }
  TTimestampParts now;
  // Read once and used for both folder and name, so the two agree even around midnight. It is the
  // time at which the file is opened, not that of Prepare.
  DecodeNow(now);
  const std::string dir = RecordingDir(baseDir_, subdirMode_, now);
  // The date folders are followed from the recorder folder one by one, so
  // no link on the way is followed.
  int dirFd = OpenRecorderFolder(AT_FDCWD, baseDir_, baseDir_);
  // Starts just after the base folder and its slash. With subfolder mode 1 it opens year, month
  // and day in turn; without date folders start equals the length and nothing runs.
  for (size_t start = IncludeSlashA(baseDir_).size(), end; start < dir.size(); start = end + 1) {
    end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    try {
      // Each folder is opened relative to the one before, which is closed afterwards, so one
      // descriptor is held between rounds. The path up to end is there for messages.
      const int next = OpenRecorderFolder(dirFd, dir.substr(start, end - start), dir.substr(0, end));
      ::close(dirFd);
      dirFd = next;
    } catch (...) {
      ::close(dirFd);
      throw;
    }
  }

  const char letter = talk_.Direction == kRecordServer ? 'S' : 'R';
  const std::string name = RecordingName(fileNameFormat_, now, letter);
  std::string file = name;
  int fd = -1;
  for (int i = 1;; ++i) {
    do {
      fd = ::openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // O_EXCL makes an existing file fail with EEXIST instead of being overwritten. The plain name
    // comes first, then _1, _2 and so on; the hundredth and last try is _99.
    if (fd >= 0 || errno != EEXIST || i >= kMaxNameTries) break;
    // Another recording of this direction took the name within the same second.
    file = name.substr(0, name.size() - 4) + "_" + std::to_string(i) + ".wav";
  }
  // Saved at once, because the close below may change errno.
  const int openError = errno;
  ::close(dirFd);
  const std::string path = dir + file;
  if (fd < 0) RaiseFileCreateError(openError, path);
  writer_.Attach(fd);
  path_ = path;
  dataBytes_ = 0;
  samples_ = 0;
  uint8_t header[44];
  // Goes in with zero sizes as a placeholder; UpdateHeaderSizes patches the real ones in place
  // later.
  MakeRecordingHeader(0, header);
  const int rc = writer_.Write(header, sizeof header);
  if (rc == 0) {
    state_ = APPROVED;
    return;
  }
  CloseFdVar(fd);
  writer_.Attach(-1);
  RaiseFileWriteError(rc, path);
}

void TZOLSoundWriter::WriteHeld() {
  void* items[250];
  int32_t n;
  while (state_ == APPROVED && (n = held_.PopItems(items, 250)) > 0) {
    for (int32_t i = 0; i < n; ++i) {
      auto* data = static_cast<TZOLSoundWriterCommandData*>(items[i]);
      const int32_t count = data->Count;
      int rc = 0;
      if (count > 0 && state_ == APPROVED) {
        // A changed count shows that the buffer went out during this Write. Patching the sizes at
        // that moment keeps the header in step with the file, so a recording that breaks off still
        // tells its length.
        const uint64_t before = writer_.OnDisk();
        rc = writer_.Write(data->Bytes, static_cast<size_t>(count));
        if (rc == 0 && writer_.OnDisk() != before) rc = UpdateHeaderSizes();
      }
      TZOLSoundWriterQueue::Dispose(data);
      if (count <= 0 || state_ != APPROVED) continue;
      if (rc != 0) {
        // The rest of this talk cannot be written: drop it with the file.
        for (int32_t j = i + 1; j < n; ++j) TZOLSoundWriterQueue::Dispose(items[j]);
        held_.ClearQueue();
        const std::string path = path_;
        // Leaves the state IDLE, so RunCommand drops the further audio of this talk.
        CloseFile();
        RaiseFileWriteError(rc, path);
      }
      dataBytes_ += static_cast<uint32_t>(count);
      samples_ += static_cast<uint64_t>(count) / 2;
      // Tested after a whole block, so a file can exceed the limit by part of one. The talk goes
      // on in a new file with the same details, and the finished part is reported and scripted by
      // itself.
      if (samples_ >= sampleLimit_) {
        CloseFile();
        try {
          OpenFile();
        } catch (...) {
          // The popped commands are no longer in held_ and belong to this array, so clearing the
          // queue alone would leak them.
          for (int32_t j = i + 1; j < n; ++j) TZOLSoundWriterQueue::Dispose(items[j]);
          held_.ClearQueue();
          throw;
        }
      }
    }
  }
}

int TZOLSoundWriter::UpdateHeaderSizes() noexcept {
  const uint64_t onDisk = writer_.OnDisk();
  // Counts what reached the file, not what was accepted: 16044 bytes on disk give 16000 of audio.
  // With less than a full header there, the size is 0.
  const uint32_t data = onDisk > 44 ? static_cast<uint32_t>(onDisk - 44) : 0;
  uint8_t size[4];
  Put32(size, data + 36);
  // pwrite leaves the file position alone, so the next block is still appended at the end.
  if (::pwrite(writer_.Fd(), size, 4, 4) != 4) return errno ? errno : -1;
  Put32(size, data);
  if (::pwrite(writer_.Fd(), size, 4, 40) != 4) return errno ? errno : -1;
  return 0;
}

void TZOLSoundWriter::CloseFile() {
  if (state_ != APPROVED) return;
  // Set first, so that an exception from a callback below cannot make a later call close the same
  // file again.
  state_ = IDLE;
  const int flushRc = writer_.Flush();
  // Has to follow the flush, or the last block would be missing from the sizes.
  const int headerRc = UpdateHeaderSizes();
  int fd = writer_.Fd();
  writer_.Attach(-1);
  const int closeRc = ::close(fd) == 0 ? 0 : errno;
  // The file keeps what reached it: it is reported and handed to the script
  // even when its last block could not be written.
  for (int rc : {flushRc, headerRc, closeRc}) {
    if (rc == 0) continue;
    try {
      RaiseFileWriteError(rc, path_);
    } catch (const Exception& e) {
      Error(IconvUtf8ToWide(e.what()));
    }
    break;
  }
  const std::u16string path = SysToWide(path_);
  if (logRecorder_ && OnFileWritten) OnFileWritten(path);
  // At 8000 Hz a millisecond is 8 samples, so 480,000 samples are passed on as 60000.
  if (!script_.empty()) StartScript(samples_ / 8);
}

void TZOLSoundWriter::StartScript(uint64_t lengthMs) {
  const std::u16string path = SysToWide(path_);
  const std::u16string letter = talk_.Direction == kRecordServer ? u"S" : u"R";
  const std::u16string pid = Decimal(static_cast<uint64_t>(::getpid()));
  const std::u16string length = Decimal(lengthMs);
  // Position is the script's only guide to the meaning, so the order has to stay fixed; empty
  // texts are passed too and keep their place.
  const std::u16string args[] = {path,          letter,     talk_.BandChannel, talk_.Description,
                                 talk_.CallName, talk_.City, talk_.Country,     talk_.TalkerId,
                                 length,        configFileName_, pid};
  if (RunProgramNoWait(execErrorText_, script_, args) != 0) {
    Error(u"EXEC: " + ExecErrorText(script_, execErrorText_));
    return;
  }
  if (logExec_ && OnExecLog) {
    std::u16string line = QuoteForLog(script_);
    // Entries 8 and 10, the length and the process id, consist of digits and are logged without
    // quoting.
    for (size_t i = 0; i < std::size(args); ++i)
      line += u" " + (i == 8 || i == 10 ? args[i] : QuoteForLog(args[i]));
    OnExecLog(line);
  }
}

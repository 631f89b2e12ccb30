#pragma once
// TZOLVoiceRecorder: what the protocol thread sees of the recorder. The
// recorder itself lives with the audio code; the manager hands it to the
// protocol through this interface. Every request only queues work for the
// recorder's own thread and never blocks; requests made while recording is
// disabled are ignored.
#include <cstdint>
#include <string>
#include <string_view>

// Direction of a recording.
inline constexpr uint8_t kRecordServer = 0;  // the voice the network sends
inline constexpr uint8_t kRecordRadio = 1;   // the voice the radio sends

class TZOLVoiceRecorder {
 public:
  virtual ~TZOLVoiceRecorder() = default;

  // Prepares a recording of one talk with the talker's texts and the current
  // talker ID. Throws Exception "Recording direction not allowed" when the
  // settings exclude that direction.
  virtual void Prepare(uint8_t direction, std::u16string_view bandChannel,
                       std::u16string_view description, std::u16string_view callName,
                       std::u16string_view city, std::u16string_view country) = 0;
  // Approves the prepared recording: its file is created and the audio
  // held so far goes into it.
  virtual void Approve() = 0;
  // Queues a copy of up to 3200 bytes of 16-bit samples for the recording.
  virtual void Write(const void* samples, int32_t bytes) = 0;
  // Drops what a prepared, not yet approved, recording holds.
  virtual void Discard() = 0;
  // Ends the talk: a prepared recording is dropped, an approved one closed.
  // Safe when nothing is prepared.
  virtual void Finish() = 0;

  // Whether received (server) and transmitted (radio) voice is recorded at
  // all; fixed at creation, safe to read from any thread.
  virtual bool ServerAllowed() const noexcept = 0;
  virtual bool RadioAllowed() const noexcept = 0;

  // The talker ID that the next Prepare takes; set on the protocol thread.
  virtual void SetTalkerId(std::u16string_view id) = 0;
};

#pragma once
// Sound card access through PortAudio (ALSA and OSS host APIs only): the
// library's life, the capture and playback device lists under stable unique
// names, the forgiving lookups of a configured device name, and the checked
// PortAudio calls that turn error codes into EPortAudioException texts.
// A TZOLAudioRT is used by one thread at a time (the audio engine's chooser
// for its owner's mode requests, the engine thread before a reopen; they
// never overlap).
// Creating one initialises PortAudio, which may take a while on real cards.
#include <portaudio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"  // CollapseBlanks

class EPortAudioException : public Exception {
 public:
  using Exception::Exception;
};

// One listed device.
struct TPaRTNameRec {
  int16_t HostApi = 0;   // index in PortAudio's host API list
  int16_t DeviceNo = 0;  // number within that host API
  int16_t Device = 0;    // PortAudio's global device index
  std::u16string HostApiName;
  std::u16string DeviceName;
  std::u16string TrimmedName;      // device name without outer blanks
  std::u16string FullName;         // host API ":" device name
  std::u16string FullTrimmedName;  // host API ":" trimmed name
  std::u16string DisplayName;      // full name made unique within its list
};
using TPaRTNamesArr = std::vector<TPaRTNameRec>;
using TDeviceNamesList = std::vector<std::u16string>;

// What enumeration needs to know of one host API and its devices; filled
// from PortAudio, or by tests.
struct TPaHostApiListing {
  std::string Name;  // UTF-8
  struct Device {
    int16_t Index = 0;
    std::string Name;  // UTF-8
    int32_t MaxInputChannels = 0;
    int32_t MaxOutputChannels = 0;
  };
  std::vector<Device> Devices;
};

// --- device-name helpers ---------------------------------------------------

// Without leading and trailing code units 0..32 (and, when wide, U+0085,
// U+00A0 and U+3000).
std::u16string TrimDeviceName(std::u16string_view s, bool wide = true);
// Every pair of blanks replaced by " - ".
std::u16string DashForm(std::u16string_view s);
// True when the name ends in " {k}"-style numbering: its first "{" is followed
// by decimal digits forming a number >= 1 and a final "}".
bool IsNumberedName(std::u16string_view s);
// Display names: full names that occur more than once (and are not already
// numbered) get " {1}", " {2}" ... in list order.
void MakeUniqueNames(TPaRTNamesArr& list);
// Builds both lists from the host APIs; only "OSS" and "ALSA" (exact) count.
void BuildDeviceLists(const std::vector<TPaHostApiListing>& apis, TPaRTNamesArr& inputs,
                      TPaRTNamesArr& outputs);
// The lookup chain of a configured name: exact display name, trimmed form,
// blank-collapsed, trimmed and collapsed, dash form. Device index or -1.
// Capture names are trimmed of 0..32 only in the second step.
int32_t LookupDevice(const TPaRTNamesArr& list, std::u16string_view name, bool input);

// --- the runtime ----------------------------------------------------------

class TZOLAudioRT {
 public:
  // Initialises PortAudio with standard error sent to stdErrFile (empty:
  // "/dev/null"), then enumerates. Throws EPortAudioException.
  explicit TZOLAudioRT(const std::string& stdErrFile);
  // Ends PortAudio when this object initialised it.
  ~TZOLAudioRT();
  TZOLAudioRT(const TZOLAudioRT&) = delete;
  TZOLAudioRT& operator=(const TZOLAudioRT&) = delete;

  // Rebuilds both lists from PortAudio.
  void EnumerateDevices();

  int32_t InitResult() const noexcept { return initResult_; }
  int32_t InputDeviceCount() const noexcept { return static_cast<int32_t>(inputs_.size()); }
  int32_t OutputDeviceCount() const noexcept { return static_cast<int32_t>(outputs_.size()); }
  const TPaRTNamesArr& Inputs() const noexcept { return inputs_; }
  const TPaRTNamesArr& Outputs() const noexcept { return outputs_; }
  TDeviceNamesList GetInputDeviceNames() const;
  TDeviceNamesList GetOutputDeviceNames() const;
  // Exact display-name match: device index or -1.
  int32_t FindInputDevice(std::u16string_view name) const;
  int32_t FindOutputDevice(std::u16string_view name) const;

 private:
  int32_t initResult_ = paNotInitialized;
  TPaRTNamesArr inputs_;
  TPaRTNamesArr outputs_;
};

// --- checked PortAudio calls ------------------------------------------------

std::string PaErrorText(int code);
const PaDeviceInfo* PaGetDeviceInfoChecked(int32_t device);
// On failure the stream is set to none and the error raised; invalid sample
// rates and host errors get their details appended.
void PaOpenStreamChecked(PaStream*& stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* userData);
void PaStartStreamChecked(PaStream* stream);
const PaStreamInfo* PaGetStreamInfoChecked(PaStream* stream);
// Shortest decimal form of a rate (44100, 44100.5).
std::string RateText(double rate);

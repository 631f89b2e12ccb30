/*
 * Wraps PortAudio's start-up, device listing and error reporting. Constructing a TZOLAudioRT
 * initialises the library, then EnumerateDevices copies host APIs and devices into plain listings,
 * from which BuildDeviceLists makes an input and an output list and numbers repeated names in
 * each. Lookups work on those copied records and return PortAudio's global device index, or -1.
 * The stream and device calls at the end need the library to be initialised, so they belong within
 * the life of a TZOLAudioRT.
 */
#include "audio/paruntime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"

namespace {

bool IsTrimUnit(char16_t c, bool wide) noexcept {
  return c <= 32 || (wide && (c == 0x85 || c == 0xA0 || c == 0x3000));
}

}  // namespace

// Both ends move inwards until they meet a unit to keep; a name of blanks alone gives an empty
// string.
std::u16string TrimDeviceName(std::u16string_view s, bool wide) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimUnit(s[b], wide)) ++b;
  while (e > b && IsTrimUnit(s[e - 1], wide)) --e;
  return std::u16string(s.substr(b, e - b));
}

std::u16string DashForm(std::u16string_view s) {
  std::u16string r;
  r.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    // Blanks are consumed two at a time, so three in a row give " - " followed by one blank, and a
    // single blank stays as it is.
    if (s[i] == u' ' && i + 1 < s.size() && s[i + 1] == u' ') {
      r += u" - ";
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

// The search starts at the first brace: "A {12}" passes, while "A {0}", "A {}" and "{1} A {2}"
// fail, the last because the text after its first brace is not all digits.
bool IsNumberedName(std::u16string_view s) {
  const size_t open = s.find(u'{');
  if (open == std::u16string_view::npos || s.size() < open + 3 || s.back() != u'}') return false;
  const std::u16string_view digits = s.substr(open + 1, s.size() - open - 2);
  bool nonZero = false;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    if (c != u'0') nonZero = true;
  }
  return nonZero;
}

// Starts from FullName on each run, so earlier display names have no influence. For example "A",
// "B", "A" become "A {1}", "B", "A {2}": the first of a group is numbered too, and a name without
// a later twin stays bare.
void MakeUniqueNames(TPaRTNamesArr& list) {
  std::vector<std::u16string> names;
  std::vector<bool> numbered;
  for (const auto& r : list) {
    names.push_back(r.FullName);
    numbered.push_back(IsNumberedName(r.FullName));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (numbered[i]) continue;
    const std::u16string original = names[i];
    bool later = false;
    for (size_t j = i + 1; j < names.size() && !later; ++j)
      later = !numbered[j] && names[j] == original;
    if (!later) continue;
    int k = 0;
    for (size_t j = i; j < names.size(); ++j) {
      if (numbered[j] || names[j] != original) continue;
      names[j] = original + u" {" + DecodeUtf8(std::to_string(++k)) + u"}";
      numbered[j] = true;  // settled: never numbered twice
    }
  }
  for (size_t i = 0; i < list.size(); ++i) list[i].DisplayName = names[i];
}

void BuildDeviceLists(const std::vector<TPaHostApiListing>& apis, TPaRTNamesArr& inputs,
                      TPaRTNamesArr& outputs) {
  inputs.clear();
  outputs.clear();
  for (size_t h = 0; h < apis.size(); ++h) {
    const auto& api = apis[h];
    if (api.Name != "OSS" && api.Name != "ALSA") continue;
    for (size_t d = 0; d < api.Devices.size(); ++d) {
      const auto& dev = api.Devices[d];
      TPaRTNameRec r;
      r.HostApi = static_cast<int16_t>(h);
      r.DeviceNo = static_cast<int16_t>(d);
      r.Device = dev.Index;
      r.HostApiName = DecodeUtf8(api.Name);
      r.DeviceName = DecodeUtf8(dev.Name);
      r.TrimmedName = TrimDeviceName(r.DeviceName);
      r.FullName = r.HostApiName + u":" + r.DeviceName;
      r.FullTrimmedName = r.HostApiName + u":" + r.TrimmedName;
      // A device with both kinds of channels enters both lists. Each list is numbered on its own,
      // so the same device can have different display names in the two.
      if (dev.MaxInputChannels > 0) inputs.push_back(r);
      if (dev.MaxOutputChannels > 0) outputs.push_back(r);
    }
  }
  MakeUniqueNames(inputs);
  MakeUniqueNames(outputs);
}

// Each pass scans the whole list before a looser one begins, so an exact match further down beats
// a loose one near the top. Within a pass the first match wins.
int32_t LookupDevice(const TPaRTNamesArr& list, std::u16string_view name, bool input) {
  for (const auto& r : list)
    if (r.DisplayName == name) return r.Device;
  const std::u16string trimmed = TrimDeviceName(name, !input);
  // FullTrimmedName carries no number. With two devices shown as "ALSA:USB {1}" and "ALSA:USB
  // {2}", a configured "ALSA:USB" fails the exact pass and finds the first of them here.
  for (const auto& r : list)
    if (r.FullTrimmedName == trimmed) return r.Device;
  const std::u16string collapsed = CollapseBlanks(name);
  for (const auto& r : list)
    if (CollapseBlanks(r.DisplayName) == collapsed) return r.Device;
  const std::u16string both = CollapseBlanks(TrimDeviceName(name, !input));
  for (const auto& r : list)
    if (CollapseBlanks(r.FullTrimmedName) == both) return r.Device;
  // A name written with two blanks can still find a device whose name has a dash: "ALSA:Card  PCM"
  // is compared as "ALSA:Card - PCM".
  const std::u16string dashed = DashForm(name);
  for (const auto& r : list)
    if (r.FullName == dashed) return r.Device;
  return -1;
}

// ---------------------------------------------------------------------------

namespace {

// Sends standard error to a file for its lifetime, then puts it back.
class TStdErrRedirect {
 public:
  explicit TStdErrRedirect(const std::string& file) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const std::string target = file.empty() ? "/dev/null" : file;
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Standard error is replaced just when its old descriptor could be saved, since the destructor
    // could not restore it otherwise. If the file cannot be opened, messages keep going where they
    // went before.
    if (saved_ >= 0 && fd >= 0) dup2(fd, STDERR_FILENO);
    if (fd >= 0) close(fd);
  }
  ~TStdErrRedirect() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  TStdErrRedirect(const TStdErrRedirect&) = delete;
  TStdErrRedirect& operator=(const TStdErrRedirect&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

TZOLAudioRT::TZOLAudioRT(const std::string& stdErrFile) {
  int32_t result;
  {
    // The descriptor belongs to the whole process, so messages of other threads go to the file too
    // while this block lasts. It ends before the throw and the enumeration below, which run with
    // standard error restored.
    TStdErrRedirect redirect(stdErrFile);
    result = Pa_Initialize();
  }
  if (result != paNoError) throw EPortAudioException(PaErrorText(result));
  initResult_ = result;
  // C++ runs no destructor for an object whose constructor throws, so a failed enumeration has to
  // end PortAudio here.
  try {
    EnumerateDevices();
  } catch (...) {
    Pa_Terminate();
    initResult_ = paNotInitialized;
    throw;
  }
}

TZOLAudioRT::~TZOLAudioRT() {
  inputs_.clear();
  outputs_.clear();
  if (initResult_ == paNoError) {
    Pa_Terminate();
    initResult_ = paNotInitialized;
  }
}

// PortAudio settles its device list during initialisation, so another call does not discover newly
// plugged hardware. It does replace the records, which invalidates pointers into the old lists.
void TZOLAudioRT::EnumerateDevices() {
  std::vector<TPaHostApiListing> apis;
  const PaHostApiIndex count = Pa_GetHostApiCount();
  for (PaHostApiIndex h = 0; h < count; ++h) {
    TPaHostApiListing api;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(h);
    if (info != nullptr) {
      api.Name = info->name != nullptr ? info->name : "";
      for (int d = 0; d < info->deviceCount; ++d) {
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(h, d);
        const PaDeviceInfo* dev = Pa_GetDeviceInfo(index);
        if (dev == nullptr) continue;
        api.Devices.push_back({static_cast<int16_t>(index), dev->name != nullptr ? dev->name : "",
                               dev->maxInputChannels, dev->maxOutputChannels});
      }
    }
    // Appended even when PortAudio gave no info, because BuildDeviceLists stores the position in
    // apis as the host API index; a gap would shift the later ones.
    apis.push_back(std::move(api));
  }
  BuildDeviceLists(apis, inputs_, outputs_);
}

namespace {
TDeviceNamesList Names(const TPaRTNamesArr& list) {
  TDeviceNamesList names;
  for (const auto& r : list) names.push_back(r.DisplayName);
  return names;
}
int32_t FindExact(const TPaRTNamesArr& list, std::u16string_view name) {
  for (const auto& r : list)
    if (r.DisplayName == name) return r.Device;
  return -1;
}
}  // namespace

TDeviceNamesList TZOLAudioRT::GetInputDeviceNames() const { return Names(inputs_); }
TDeviceNamesList TZOLAudioRT::GetOutputDeviceNames() const { return Names(outputs_); }
int32_t TZOLAudioRT::FindInputDevice(std::u16string_view name) const { return FindExact(inputs_, name); }
int32_t TZOLAudioRT::FindOutputDevice(std::u16string_view name) const { return FindExact(outputs_, name); }

// ---------------------------------------------------------------------------

std::string PaErrorText(int code) {
  const char* text = Pa_GetErrorText(code);
  return text != nullptr ? text : "";
}

const PaDeviceInfo* PaGetDeviceInfoChecked(int32_t device) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (info == nullptr) throw EPortAudioException("invalid device index");
  return info;
}

std::string RateText(double rate) {
  char buf[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, rate);
    if (std::strtod(buf, nullptr) == rate) break;
  }
  return buf;
}

void PaOpenStreamChecked(PaStream*& stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* userData) {
  const PaError err =
      Pa_OpenStream(&stream, input, output, sampleRate, framesPerBuffer, flags, callback, userData);
  if (err == paNoError) return;
  // Callers that test the pointer after a failure then see no stream, whatever the call left in
  // it.
  stream = nullptr;
  std::string text = PaErrorText(err);
  // The general text for this code does not tell the cause, so the host API's own error is added,
  // in the shape "text; ALSA: error -16: detail". Converting the type to an index can itself give
  // a negative error code, hence the test before the name is fetched.
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host != nullptr) {
      const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(host->hostApiType);
      const PaHostApiInfo* apiInfo = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
      text += "; ";
      text += apiInfo != nullptr && apiInfo->name != nullptr ? apiInfo->name : "";
      text += ": error " + std::to_string(host->errorCode);
      if (host->errorText != nullptr && host->errorText[0] != 0) text += std::string(": ") + host->errorText;
    }
  } else if (err == paInvalidSampleRate) {
    text += ": " + RateText(sampleRate);
  }
  throw EPortAudioException(text);
}

void PaStartStreamChecked(PaStream* stream) {
  const PaError err = Pa_StartStream(stream);
  if (err != paNoError) throw EPortAudioException(PaErrorText(err));
}

const PaStreamInfo* PaGetStreamInfoChecked(PaStream* stream) {
  // A null stream is stopped before it reaches PortAudio and raises the same exception as a stream
  // without info.
  const PaStreamInfo* info = stream != nullptr ? Pa_GetStreamInfo(stream) : nullptr;
  if (info == nullptr) throw EPortAudioException("Invalid PA stream");
  return info;
}

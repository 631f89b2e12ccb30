#pragma once
// The manager's view of the workers it drives: the audio engine, the sound
// player and the protocol thread. Each worker class implements its port (directly or through a thin
// adapter), so the manager's state machines depend on what they use and the
// workers stay free of the manager's folder.
//
// Every method is called on the manager thread only, except where a method
// says otherwise; the worker's own thread model applies behind it.
#include <cstdint>
#include <memory>
#include <string>

#include "client/records.h"
#include "protocol/loginanswer.h"
#include "protocol/message.h"
#include "protocol/serverlists.h"
#include "protocol/voicequeue.h"

struct TZOLCLIManagerQueueRecord;

// The thread side every worker shares, used to start it after construction
// and to stop it at the end of the run.
class TZOLWorkerPort {
 public:
  virtual ~TZOLWorkerPort() = default;
  // Starts the worker's thread (after its events are wired).
  virtual void Start() = 0;
  // Asks the thread to end and wakes it; never blocks.
  virtual void RequestStop() noexcept = 0;
  // Joins the thread; called once Finished() is true.
  virtual void Join() noexcept = 0;
  // Leaves a thread that did not end in time running on its own; the
  // manager keeps the object alive from then on. A worker that settles a
  // stuck thread itself when it is destroyed does nothing here.
  virtual void Detach() noexcept {}
  virtual bool Running() const noexcept = 0;
  virtual bool Finished() const noexcept = 0;
};

// The audio engine. Mode requests block until the engine acknowledges.
class TZOLAudioPort : public TZOLWorkerPort {
 public:
  virtual void CaptStart() = 0;
  virtual void CaptStartBack() = 0;
  virtual void CaptStop() = 0;
  virtual void PlayStart(int32_t prerollMs, int32_t queueLimitMs, bool silent) = 0;
  virtual void PlayStop() = 0;
  virtual void Stop() = 0;
  // Hands count pool frames to playback; the engine owns them from the call on.
  virtual void PlayPCMArray(void* const* frames, int32_t count) = 0;
  // The same for received voice, whose frames the engine counts in its
  // drops when it lets them go unplayed.
  virtual void PlayVoice(void* const* frames, int32_t count) { PlayPCMArray(frames, count); }
  virtual void ClearPlayQueue() = 0;
  virtual void SetPlayQueueLimit(int32_t ms) = 0;
  // The frames handed to playback that the engine let go unplayed since the
  // last call: given back for its play-queue limit, and voice cleared,
  // stopped or aborted before it was played.
  virtual int32_t TakePlayDrops() = 0;
  // Keeps only the pre-captured history in the frame queue.
  virtual void TrimCaptureFifo() = 0;
  // Takes up to n captured frames; the caller owns them.
  virtual int32_t PopCaptured(void** frames, int32_t n) = 0;
  virtual int32_t QueuedFrames() const = 0;
  virtual uint8_t Mode() const noexcept = 0;
  virtual bool Drained() const noexcept = 0;
  // The open play stream writes silence while set.
  virtual void SetSilent(bool on) noexcept = 0;
  virtual void SetDeviceFailed(bool on) = 0;
  virtual bool DeviceFailed() const noexcept = 0;
  virtual int32_t PreCapturedFrames() const noexcept = 0;
  // ms rounded to a whole number of play periods.
  virtual int32_t RoundToPlayPeriod(int32_t ms) const noexcept = 0;
  virtual void SetCaptureGain(float gain) noexcept = 0;
  // What background capture must deliver: a report every period, and every
  // period converted (its frames and level) at once. An engine that always
  // delivers both ignores it.
  virtual void SetBackgroundNeeds(bool reports, bool audio) noexcept { (void)reports, (void)audio; }
  // The tick of the latest period that went unreported; false when none.
  // Any thread.
  virtual bool LastQuietPeriod(uint32_t& tick) const noexcept {
    (void)tick;
    return false;
  }
};

// The sound player: built-in sounds and WAV files cut into pool frames.
class TZOLSoundPort : public TZOLWorkerPort {
 public:
  virtual bool IsSoundDisabled(uint8_t kind) const = 0;
  virtual uint8_t GetSoundEnable(uint8_t kind) const = 0;
  // Ends any sound or file; waits up to 1000 ms for the player.
  virtual void StopAll() = 0;
  virtual void PlaySound(uint8_t kind, bool silent) = 0;
  virtual void QueueFile(const std::u16string& path) = 0;
  virtual int32_t QueuedFileCount() const = 0;
  virtual void PlayNextFile() = 0;
  // Takes up to n ready frames; the caller owns them.
  virtual int32_t PopFrames(void** frames, int32_t n) = 0;
  virtual int32_t ReadyFrames() const = 0;
  virtual void SetRogerSoundFile(const std::u16string& file) = 0;
  virtual void SetConnectSoundFile(const std::u16string& file) = 0;
  virtual std::u16string SoundFileName(uint8_t kind) const = 0;
  // Next external file whose playback started (any thread).
  virtual bool PopStartedSoundName(std::u16string& name) = 0;
};


// The protocol thread's posting operations and getters the manager uses.
class TZOLProtocolPort : public TZOLWorkerPort {
 public:
  virtual void RequestTransmit(uint8_t flag) = 0;
  virtual void StopTransmit() = 0;
  virtual void EndOfSource() = 0;
  virtual TZOLVoiceStats GetTransmitStats() const = 0;
  virtual std::u16string GetOwnClientId() const = 0;
  virtual void Wake() noexcept = 0;
  virtual bool IsLoggedIn() const noexcept = 0;
  // Where the next Connect goes (the manager's server choice); a port that
  // keeps its own server ignores it.
  virtual void AimAt(const std::u16string& host, int32_t port, const std::u16string& network, uint8_t proxyMode) {
    (void)host, (void)port, (void)network, (void)proxyMode;
  }
  virtual void ResetLoginCounters() {}
  // Starts the link numbered link; the reports of that link carry the
  // number (TZOLProtocolEvents::OnLinkStarting), so the manager can tell
  // them from late reports of a link it has left.
  virtual void Connect(uint32_t link) = 0;
  virtual void Disconnect() = 0;
  virtual void DisconnectNow() = 0;
  virtual void EnableReceive() = 0;
  virtual void DisableReceive() = 0;
  virtual void SetStatus(uint8_t digit) = 0;
  // A channel request the protocol answers later (codes 23 and 24).
  virtual void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) = 0;
  virtual std::u16string GetNetworkName() const = 0;
  // The server's last networks list (any thread).
  virtual TZOLNetworksArray GetNetworks() const = 0;

  // ---- what the shell reads and sends through the manager (main thread) ----
  // Each returns a copy taken under the protocol's own lock; a worker
  // without the data answers with the empty value.
  // The login answer: option bits, speech limit, access text and level,
  // server version, manager mode, uptime.
  virtual TZOLLoginAnswer GetLoginAnswer() const { return {}; }
  virtual int32_t GetClientCacheSize() const { return 0; }
  virtual std::string GetPeerAddress() const { return {}; }
  // The host and port chosen for the current connection.
  virtual std::u16string GetServerHost() const { return {}; }
  virtual int32_t GetServerPort() const { return 0; }
  virtual TZOLBlockMuteArray GetBlockedList() const { return {}; }
  virtual TZOLBlockMuteArray GetMutedList() const { return {}; }
  virtual TZOLAdminsArray GetAdmins() const { return {}; }
  virtual TZOLRightsArray GetAccessList() const { return {}; }
  virtual TZOLModesArray GetModes() const { return {}; }
  virtual TZOLNoticesArray GetNotices() const { return {}; }
  // The oldest received message (the caller owns it), or none.
  virtual std::unique_ptr<TZOLMessage> PopMessage() { return nullptr; }
  // Queues the message for sending; the worker owns it from the call on.
  virtual void SendMessage(std::unique_ptr<TZOLMessage> message) {}
  virtual void SetTxStartGap(int32_t ms) {}
};

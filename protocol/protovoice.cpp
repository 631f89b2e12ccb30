// Voice both ways: SOUND packets into the voice queue, transmit frames from
// the input FIFO into paced TX packets.
#include <cstring>

#include "base/keylist.h"
#include "base/pool.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/gsm.h"
#include "net/linkattr.h"
#include "net/tick.h"
#include "net/voicerecorder.h"
#include "protocol/managerevents.h"
#include "protocol/logininfo.h"
#include "protocol/protocol.h"
#include "protocol/voicepath.h"
#include "protocol/voicequeue.h"

namespace {

// Stands for a talker that cannot be named. Its id is empty, so consecutive packets from unnamed
// talkers compare equal and stay one reception.
const TZOLClientRec kEmptyTalker = [] {
  TZOLClientRec r;
  r.ClientType = ZOL_CLIENT_TYPE_PC;
  return r;
}();

}  // namespace

// One encoded block of 65 bytes, the same size as a voice block, with which VoiceSender fills up
// the last packet of a transmission.
const uint8_t kZOLSilenceBlock[65] = {
    0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92,
    0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82,
    0x74, 0x61, 0x4D, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92,
    0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

bool TZOLProtocol::RecordsRx() const noexcept { return Recorder != nullptr && Recorder->ServerAllowed(); }
bool TZOLProtocol::RecordsTx() const noexcept { return Recorder != nullptr && Recorder->RadioAllowed(); }

// Unsigned subtraction keeps the elapsed time right when the tick counter wraps. Each block stands
// for 40 ms, so 25 blocks are 1000 ms of voice.
TZOLVoiceStats TZOLProtocol::PublishStats(uint32_t endTick) {
  TZOLVoiceStats s;
  s.ElapsedMs = endTick - statsStart_;
  s.VoiceMs = statsBlocks_ * 40;
  s.Passes = statsPasses_;
  s.Waits = statsWaits_;
  SetTransmitStats(s);
  return s;
}

// ---- receive ----

bool TZOLProtocol::TalkerIdentified() const noexcept {
  // Formats 0 and 3 name the talker by position in the client list; with other formats a separate
  // speaker record has to do it.
  const uint32_t format = answer_.Options & kOptListFormatMask;
  return format == 0 || format == 3 || (answer_.Options & kOptSpeakerAny) != 0;
}

TZOLClientRec TZOLProtocol::TalkerRecord(uint16_t index) const {
  const uint32_t format = answer_.Options & kOptListFormatMask;
  if (format == 0 || format == 3) {
    const TZOLClientsList& list = ClientList();
    // The index comes from the packet, and the list may be absent or shorter than it, hence both
    // checks.
    return list && index < list->size() ? (*list)[index] : kEmptyTalker;
  }
  if ((answer_.Options & kOptSpeakerAny) != 0 && clientInfo_.SpeakerRecValid) return clientInfo_.SpeakerRec;
  return kEmptyTalker;
}

bool TZOLProtocol::IsNoSound(const std::u16string& id) const {
  // The cheap tests come first, so the id is encoded and padded only when there is something to
  // search.
  return !id.empty() && noSoundIds_->Count() > 0 && noSoundIds_->IndexOf(PadKeyTo4(EncodeUtf8(id))) >= 0;
}

// Handles one sound packet: read it, bring the state to receiving for this talker, drop blocks if
// playback lags, then decode the rest.
void TZOLProtocol::ReceiveSound(bool isShort) {
  const int32_t blocks = isShort ? 1 : 5;
  const int32_t size = isShort ? ZOL_SOUND_SHORT_PACKET : ZOL_SOUND_PACKET;
  // Read before any check: even a packet that will be ignored must leave the connection at the
  // next marker.
  conn_.ReadBlock(soundPacket_, size);
  const uint16_t index = SoundTalkerIndex(soundPacket_);
  rxArrival_ = Tick();
  if (!receiveEnabled_) return;
  const TZOLClientRec talker = TalkerRecord(index);
  switch (State()) {
    case PROTO_STATE_LOGIN_SEQ: return;
    case PROTO_STATE_RX:
      // A new talker without a closing marker ends the old reception first, so each play start
      // gets its stop.
      if (currentTalkerId_ != talker.Id) {
        EndReceive();
        BeginReceive(talker);
      }
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      // Sound arriving while a request is pending means somebody else has the channel, so the
      // request counts as rejected.
      TransmitRejected();
      BeginReceive(talker);
      break;
    case PROTO_STATE_TX:
      TransmitEndedByServer();
      BeginReceive(talker);
      break;
    case PROTO_STATE_IDLE: BeginReceive(talker); break;
    default: return;
  }
  statsBlocks_ += static_cast<uint32_t>(blocks);
  if (settings_.RxAlignEnabled) {
    if (rxSkipBlocks_ <= 0) {
      // Compares the time since the reception began with the audio accounted for. At 1000 ms
      // elapsed and 600 accounted the lag is 400; with a limit of 300 this sets 10 blocks to skip
      // and raises the account to 1000, so the next two five-block packets, this one included, are
      // dropped.
      const uint32_t elapsed = rxArrival_ - statsStart_;
      if (elapsed > rxAccountedMs_) {
        uint32_t lag = elapsed - rxAccountedMs_;
        if (lag >= static_cast<uint32_t>(settings_.RxAlignTime)) {
          rxSkipBlocks_ = static_cast<int32_t>(lag / 40);
          lag = static_cast<uint32_t>(rxSkipBlocks_) * 40;
          rxAccountedMs_ += lag;
          events_.OnReceiveLag(static_cast<int32_t>(lag));
        }
      }
    }
    if (rxSkipBlocks_ > 0) {
      rxSkipBlocks_ -= blocks;
      return;
    }
    rxAccountedMs_ += static_cast<uint32_t>(blocks) * 40;
  }
  // The first two bytes hold the talker index; the blocks follow.
  DecodeSoundPacket(soundPacket_ + 2, blocks);
}

// The statistics start at the arrival of the packet, not at the current time, because ReceiveSound
// measures lag against the same tick.
void TZOLProtocol::BeginReceive(const TZOLClientRec& talker) {
  SetState(PROTO_STATE_RX);
  rxAccountedMs_ = 0;
  rxSkipBlocks_ = 0;
  statsStart_ = rxArrival_;
  statsBlocks_ = statsPasses_ = statsWaits_ = 0;
  PublishStats(rxArrival_);
  currentTalkerId_ = talker.Id;
  if (RecordsRx()) {
    Recorder->SetTalkerId(talker.Id);
    Recorder->Prepare(kRecordServer, talker.BandChannel, talker.Description, talker.Operator, talker.City,
                      talker.Country);
    Recorder->Approve();
  }
  if (!talker.Id.empty() && TalkerIdentified() && IsNoSound(talker.Id)) {
    // No play start was queued for this talker, so EndReceive must not queue a stop; the flag
    // carries that over to it.
    suppressPlayStop_ = true;
    return;
  }
  receptionOpen_ = true;
  voiceQueue_.PushPlayStart(talker);
  events_.OnPlayStart();
}

// The state and talker are reset first, so a throw from PushPlayStop on a full queue still leaves
// the protocol idle.
void TZOLProtocol::EndReceive() {
  SetState(PROTO_STATE_IDLE);
  currentTalkerId_.clear();
  if (RecordsRx()) Recorder->Finish();
  if (suppressPlayStop_) {
    suppressPlayStop_ = false;
    return;
  }
  receptionOpen_ = false;
  PushPlayStop(true);
  events_.OnPlayStop();
}

void TZOLProtocol::PushPlayStop(bool raiseWhenFull) {
  const TZOLVoiceStats s = PublishStats(Tick());
  if (!voiceQueue_.PushPlayStop(s) && raiseWhenFull) throw Exception(std::string("Command queue overflowed"));
}

void TZOLProtocol::DecodeSoundPacket(const uint8_t* blocks, int32_t count) {
  const TZOLRxDecode r = DecodeBlocksToQueue(*codec_, passExtractor_ != nullptr, blocks, count, pool_, voiceQueue_,
                                             RecordsRx() ? Recorder : nullptr, [this] { events_.OnPlayData(); });
  if (r.PoolExhausted) {
    // Frames waiting to be transmitted come from the same pool, so giving them back frees room for
    // reception.
    DrainTxInput();
    events_.OnPoolExhausted();
  }
  if (r.Bad) events_.OnProtoWarning(std::u16string(u"Bad GSM blocks"));
}

// ---- transmit ----

void TZOLProtocol::RequestTransmitNow(bool discard) {
  switch (State()) {
    case PROTO_STATE_IDLE:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE: {
      // Has to precede StartTransmitSession: it clears txFirstBlock_, which the new session sets
      // again.
      if (discard) DiscardPendingVoice();
      StartTransmitSession();
      SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
      static const char kRequest[] = "TX0\r\n";
      // The request time moves only if the send succeeded. Asking again while waiting repeats the
      // request and restarts the session figures.
      if (SendBytes(kRequest, 5)) txRequestTick_ = now_;
      break;
    }
    case PROTO_STATE_TX: break;
    default: events_.OnTxRejected();
  }
}

void TZOLProtocol::StartTransmitSession() {
  txFirstBlock_ = true;
  statsStart_ = Tick();
  statsBlocks_ = statsPasses_ = statsWaits_ = 0;
  PublishStats(statsStart_);
  sourceState_ = 0;
  if (RecordsTx() && LinkAttr() != nullptr && LinkAttr()->LoginInfo() != nullptr) {
    const TZOLLoginInfo& info = *LinkAttr()->LoginInfo();
    Recorder->SetTalkerId(ownClientId_);
    Recorder->Prepare(kRecordRadio, info.GetBandChannel(), info.GetDescription(), info.GetOperatorText(),
                      info.GetCityText(), info.GetCountry());
  }
}

void TZOLProtocol::OnTransmitApproved() {
  try {
    SetState(PROTO_STATE_TX);
    txApprovedTick_ = now_;
    events_.OnTxApproved();
  } catch (const std::exception& e) {
    events_.OnProtoError(ProtoErrorText(e));
    // If the approval handler throws, the protocol would otherwise stay in the transmit state with
    // nobody feeding it.
    TransmitRejected();
  }
}

void TZOLProtocol::EndTransmitToIdle() {
  // In state 2 ReportSourceDone has already published the final figures, and a later tick would
  // stretch the elapsed time.
  if (sourceState_ != 2) PublishStats(Tick());
  FlushVoiceOut();
  if (RecordsTx()) Recorder->Finish();
  SetState(PROTO_STATE_IDLE);
  SendRxLine();
}

void TZOLProtocol::TransmitRejected() {
  SetState(PROTO_STATE_IDLE);
  FlushVoiceOut();
  if (RecordsTx()) Recorder->Finish();
  events_.OnTxRejected();
}

void TZOLProtocol::TransmitEndedByServer() {
  PostSendRxLine();
  SetState(PROTO_STATE_IDLE);
  PublishStats(lastActivity_);
  FlushVoiceOut();
  DrainTxInput();
  if (RecordsTx()) Recorder->Finish();
  events_.OnTxAborted();
}

// Drops only the batch already taken from the input; frames still in the FIFO stay, unlike in
// FlushVoiceOut.
void TZOLProtocol::DiscardPendingVoice() {
  if (txPendingCount_ > 0) pool_.FreeList().PushMany(txPending_, txPendingCount_);
  txPendingCount_ = txPendingIndex_ = txBlocksInPacket_ = 0;
  txFirstBlock_ = false;
}

void TZOLProtocol::FlushVoiceOut() {
  // The whole batch goes back, including frames already sent, because VoiceSender returns frames
  // only when a batch is used up.
  if (txPendingCount_ > 0) pool_.FreeList().PushMany(txPending_, txPendingCount_);
  txPendingCount_ = 0;
  DrainTxInput();
  txPendingIndex_ = 0;
  txBlocksInPacket_ = 0;
  txFirstBlock_ = false;
}

void TZOLProtocol::DrainTxInput() {
  void* items[64];
  for (int32_t n; (n = txInput_.PopItems(items, 64)) > 0;) pool_.FreeList().PushMany(items, n);
}

void TZOLProtocol::SendTxPacket() {
  const bool shortFrames = (answer_.Options & kOptShortFrames) != 0;
  txBlocksInPacket_ = 0;
  if (!SendBytes(txPacket_, shortFrames ? ZOL_TX_SHORT_PACKET : ZOL_TX_PACKET)) return;
  // Without sound acknowledgements the server stays silent during a transmission, so the own sends
  // have to count as activity.
  if ((answer_.Options & kOptSoundAck) == 0) lastActivity_ = now_;
}

// Sends as many 40 ms blocks as the clock allows and keeps the remainder for the next call.
// Pending frames, the position in the packet and the clock carry over between calls.
void TZOLProtocol::VoiceSender() {
  const bool shortFrames = (answer_.Options & kOptShortFrames) != 0;
  if (txFirstBlock_) {
    if (txInput_.Count() == 0) {
      // A source that ended before its first frame (a capture device that
      // never opened) still has to report its end, or the transmission hangs.
      if (sourceState_ == 1) ReportSourceDone();
      return;
    }
    // The clock is set back by one packet so the first goes out at once: at tick 1000 it starts at
    // 800, five blocks are due, and after sending them it stands at 1000. A call at 1095 then
    // finds two due and moves it to 1080, leaving 15 ms for later.
    voiceClock_ = now_ - (shortFrames ? 40 : 200);
    txFirstBlock_ = false;
  }
  const int32_t d = static_cast<int32_t>(now_ - voiceClock_);
  if (d < 0) return;
  const int32_t due = d / 40;
  int32_t sent = 0;
  while (sent < due) {
    if (txPendingIndex_ >= txPendingCount_) {
      if (txPendingCount_ > 0) pool_.FreeList().PushMany(txPending_, txPendingCount_);
      txPendingIndex_ = 0;
      txPendingCount_ = txInput_.PopItems(txPending_, 64);
      if (txPendingCount_ == 0) break;
    }
    if (txPendingIndex_ >= txPendingCount_) break;
    uint8_t* place = txPacket_ + 5 + txBlocksInPacket_ * 65;
    if (passExtractor_ != nullptr) {
      bool put = false;
      // The extractor takes a new frame only when it is ready or holds nothing, and may need
      // several before it yields a block. With neither input taken nor output given the loop must
      // stop, or it would spin.
      if (passExtractor_->Ready() || passExtractor_->Pending() == 0) {
        passExtractor_->PutSamples(static_cast<const int16_t*>(txPending_[txPendingIndex_]));
        ++txPendingIndex_;
        put = true;
      }
      const uint8_t* block = passExtractor_->Extract();
      if (block == nullptr) {
        if (!put) break;
        continue;
      }
      std::memcpy(place, block, 65);
    } else {
      const auto* samples = static_cast<const int16_t*>(txPending_[txPendingIndex_]);
      EncodeFrameIntoPacket(*codec_, samples, txPacket_, txBlocksInPacket_);
      if (RecordsTx()) Recorder->Write(samples, 640);
      ++txPendingIndex_;
    }
    ++txBlocksInPacket_;
    ++statsBlocks_;
    ++sent;
    if (txBlocksInPacket_ > 0 && (shortFrames || txBlocksInPacket_ == 5)) {
      SendTxPacket();
      if (State() == PROTO_STATE_DISCONNECTING) return;
    }
  }
  if (txPendingIndex_ >= txPendingCount_ && sourceState_ == 1 && txInput_.Count() == 0) {
    if (!shortFrames) {
      // Fills the last packet at the normal pace: after three voice blocks two silent ones follow,
      // spread over later calls if fewer are due. The end is reported only when no partial packet
      // is left.
      while (sent < due && txBlocksInPacket_ != 0) {
        std::memcpy(txPacket_ + 5 + txBlocksInPacket_ * 65, kZOLSilenceBlock, 65);
        ++txBlocksInPacket_;
        ++statsBlocks_;
        ++sent;
        if (txBlocksInPacket_ == 5) {
          SendTxPacket();
          if (State() == PROTO_STATE_DISCONNECTING) return;
        }
      }
    }
    if (txBlocksInPacket_ == 0) ReportSourceDone();
  }
  voiceClock_ += static_cast<uint32_t>(sent) * 40;
}

// State 2 marks the end as reported, so the checks for state 1 in VoiceSender cannot report it
// twice.
void TZOLProtocol::ReportSourceDone() {
  sourceState_ = 2;
  PublishStats(Tick());
  events_.OnTxSourceDone();
}

uint32_t TZOLProtocol::PacedWaitMs() {
  if (txFirstBlock_) return 40;
  // The signed difference allows for a clock ahead of the present: 95 ms past it waits 25 until
  // the next block, 30 ms before it waits 30.
  const int32_t d = static_cast<int32_t>(Tick() - voiceClock_);
  if (d >= 0) return static_cast<uint32_t>(40 - d % 40);
  return static_cast<uint32_t>(-d);
}

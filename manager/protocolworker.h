#pragma once
// TZOLProtocolWorker: the protocol thread as the manager drives it. It builds
// the TZOLProtocol over the manager's transmit FIFO, pool, voice queue,
// connection maker, link attributes, recorder and network handlers, and
// maps the manager's port onto the protocol's posting operations. Until the
// manager aims it (AimAt), Connect goes to the main server of the link
// attributes' entry.
//
// Threads: constructed and started on the main thread; the port's methods
// run on the manager thread; the protocol thread runs behind it.
#include <memory>

#include "manager/ports.h"
#include "protocol/protocol.h"

class TZOLManager;

class TZOLProtocolWorker : public TZOLProtocolPort {
 public:
  TZOLProtocolWorker(TZOLManager& manager, const TZOLProtocolSettings& settings,
                     const std::u16string& noSoundListFileName);
  // Shuts the protocol down and waits for its thread.
  ~TZOLProtocolWorker() override;
  TZOLProtocolWorker(const TZOLProtocolWorker&) = delete;
  TZOLProtocolWorker& operator=(const TZOLProtocolWorker&) = delete;

  void Start() override;
  void RequestStop() noexcept override;
  void Join() noexcept override { proto_->WaitFor(); }
  void Detach() noexcept override { proto_->Detach(); }
  bool Running() const noexcept override { return started_ && !proto_->Finished(); }
  bool Finished() const noexcept override { return proto_->Finished(); }
  void RequestTransmit(uint8_t flag) override { proto_->RequestTransmit(flag != 0); }
  void StopTransmit() override { proto_->StopTransmit(); }
  void EndOfSource() override { proto_->EndOfSource(); }
  TZOLVoiceStats GetTransmitStats() const override { return proto_->GetTransmitStats(); }
  std::u16string GetOwnClientId() const override { return proto_->GetOwnClientId(); }
  void Wake() noexcept override;
  bool IsLoggedIn() const noexcept override { return proto_->IsLoggedIn(); }
  void AimAt(const std::u16string& host, int32_t port, const std::u16string& network, uint8_t proxyMode) override;
  void ResetLoginCounters() override { proto_->ResetLoginCounters(); }
  void Connect(uint32_t link) override;
  void Disconnect() override { proto_->Disconnect(); }
  void DisconnectNow() override { proto_->DisconnectNow(); }
  void EnableReceive() override { proto_->EnableReceive(); }
  void DisableReceive() override { proto_->DisableReceive(); }
  void SetStatus(uint8_t digit) override { proto_->SetStatus(digit); }
  void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) override { proto_->PostCommand(std::move(rec)); }
  std::u16string GetNetworkName() const override { return proto_->GetNetworkName(); }
  TZOLNetworksArray GetNetworks() const override { return proto_->Networks(); }
  TZOLLoginAnswer GetLoginAnswer() const override { return proto_->LoginAnswer(); }
  int32_t GetClientCacheSize() const override { return proto_->ClientCacheSize(); }
  std::string GetPeerAddress() const override { return proto_->GetPeerAddressText(); }
  std::u16string GetServerHost() const override { return proto_->ServerHost(); }
  int32_t GetServerPort() const override { return proto_->ServerPort(); }
  TZOLBlockMuteArray GetBlockedList() const override { return proto_->BlockList(); }
  TZOLBlockMuteArray GetMutedList() const override { return proto_->MuteList(); }
  TZOLAdminsArray GetAdmins() const override { return proto_->AdminList(); }
  TZOLRightsArray GetAccessList() const override { return proto_->AccessList(); }
  TZOLModesArray GetModes() const override { return proto_->AccessModes(); }
  TZOLNoticesArray GetNotices() const override { return proto_->Notices(); }
  std::unique_ptr<TZOLMessage> PopMessage() override { return proto_->PopMessage(); }
  void SendMessage(std::unique_ptr<TZOLMessage> message) override { proto_->SendMessage(std::move(message)); }
  void SetTxStartGap(int32_t ms) override { proto_->SetTxStartGap(ms); }

  TZOLProtocol& Protocol() noexcept { return *proto_; }

 private:
  TZOLManager& manager_;
  std::unique_ptr<TZOLProtocol> proto_;
  bool started_ = false;
  bool aimed_ = false;
};

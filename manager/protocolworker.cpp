/*
 * Forwards the manager's port calls to the TZOLProtocol it owns, which works on the manager's own
 * FIFO, pool and link attributes, so the manager must outlive this object. The constructor only
 * wires these together, and Start must follow it. Connect settles the target first, then passes
 * the link number on.
 */
#include "manager/protocolworker.h"

#include "manager/manager.h"
#include "protocol/server.h"

TZOLProtocolWorker::TZOLProtocolWorker(TZOLManager& manager, const TZOLProtocolSettings& settings,
                                       const std::u16string& noSoundListFileName)
    : manager_(manager),
      proto_(std::make_unique<TZOLProtocol>(manager.NetworkEvents(), manager.NetworkEvents(), manager.TxFifo(),
                                            manager.Pool(), manager.VoiceQueue(), settings,
                                            manager.ConnectionMaker(), noSoundListFileName)) {
  proto_->SetLinkAttr(&manager.LinkAttr());
  proto_->Recorder = &manager.Recorder();
  proto_->SetVoiceQueue(&manager.VoiceQueue());
}

TZOLProtocolWorker::~TZOLProtocolWorker() {
  // The request comes first, as the wait would otherwise depend on someone else having told the
  // thread to end.
  RequestStop();
  proto_->WaitFor();
}

void TZOLProtocolWorker::Start() {
  proto_->Start();
  started_ = true;
}

void TZOLProtocolWorker::RequestStop() noexcept {
  try {
    proto_->Shutdown();
  } catch (...) {
  }
}

void TZOLProtocolWorker::Wake() noexcept {
  try {
    proto_->Wake();
  } catch (...) {
  }
}

void TZOLProtocolWorker::AimAt(const std::u16string& host, int32_t port, const std::u16string& network,
                               uint8_t proxyMode) {
  proto_->SetServerAddress(host, port);
  proto_->SetUseProxy(proxyMode);
  proto_->SetRequestedNetwork(network);
  // Never cleared: after the first AimAt, Connect no longer reads the link attributes.
  aimed_ = true;
}

void TZOLProtocolWorker::Connect(uint32_t link) {
  TZOLServer* server = manager_.LinkAttr().Server();
  if (server != nullptr && !aimed_) {
    const TZOLServerData d = server->Snapshot();
    proto_->SetServerAddress(d.MainAddress, d.MainPort);
    proto_->SetUseProxy(d.MainUseProxy);
    proto_->SetRequestedNetwork(manager_.LinkAttr().Network());
  }
  proto_->Connect(link);
}

#pragma once
// TZOLLinkAttr: what the client manager tells the protocol thread (and the
// main-server checker) about the link: the server entry to connect to, the
// login information, the network to join and the protocol option word that
// the login line announces. The manager creates one, fills it and hands it
// on; the protocol thread reads it at each connect and writes the client
// version before it builds its login line.
//
// Threads: the manager writes, the protocol thread and the checker read, also
// while the manager changes the network name: every field is read and written
// atomically or under the object's lock. The object owns neither the server
// entry nor the login information (both live in the protocol folder; they
// are only named here).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TZOLServer;
class TZOLLoginInfo;

// Bits of the protocol option word.
constexpr uint32_t kOptListFormatMask = 0x3;     // 1 NOLIST, 2 COUNT, 3 DIFF
constexpr uint32_t kOptSoundAck = 1u << 2;
constexpr uint32_t kOptUnicode = 1u << 3;        // texts in UTF-8
constexpr uint32_t kOptShortFrames = 1u << 4;
constexpr uint32_t kOptCompressList = 1u << 6;
constexpr uint32_t kOptSpeakerInfo = 1u << 7;
constexpr uint32_t kOptTempMuteBlock = 1u << 8;
constexpr uint32_t kOptNetChangeInfo = 1u << 9;
constexpr uint32_t kOptMoveClient = 1u << 10;
constexpr uint32_t kOptCacheList = 1u << 11;     // set and cleared with kOptSpeakerInfo
constexpr uint32_t kOptExtender1 = 1u << 12;
// The bits a login line may carry (bits 0-4 and 7-11).
constexpr uint32_t kLoginOptionsMask = 0xF9F;

// The word the login line announces: normalised, then masked to kLoginOptionsMask.
uint32_t LoginOptionWord(uint32_t options) noexcept;

class TZOLLinkAttr {
 public:
  TZOLLinkAttr() = default;
  TZOLLinkAttr(const TZOLLinkAttr&) = delete;
  TZOLLinkAttr& operator=(const TZOLLinkAttr&) = delete;

  // The ten option setters, called by the manager in this order.
  void SetListFormat(uint8_t value) noexcept;   // bits 0-1 := value and 3
  void SetSoundAck(uint8_t flag) noexcept;      // bit 2 := flag (0 or 1)
  void SetUnicode(uint8_t flag) noexcept;       // bit 3 := flag (0 or 1)
  void SetShortFrames(bool flag) noexcept;
  void SetCompressList(bool flag) noexcept;
  void SetSpeakerInfo(bool flag) noexcept;      // bits 7 and 11 together
  void SetTempMuteBlock(bool flag) noexcept;
  void SetNetChangeInfo(bool flag) noexcept;
  void SetMoveClient(bool flag) noexcept;
  // Bit 12 never reaches a server; it stays cleared whatever the flag says.
  void SetExtender1(bool flag) noexcept;

  uint32_t Options() const noexcept { return options_.load(std::memory_order_acquire); }

  void SetServer(TZOLServer* server) noexcept { server_.store(server, std::memory_order_release); }
  TZOLServer* Server() const noexcept { return server_.load(std::memory_order_acquire); }
  void SetLoginInfo(TZOLLoginInfo* info) noexcept { loginInfo_.store(info, std::memory_order_release); }
  TZOLLoginInfo* LoginInfo() const noexcept { return loginInfo_.load(std::memory_order_acquire); }

  void SetNetwork(const std::u16string& network);
  std::u16string Network() const;

  void SetClientVersion(int32_t version) noexcept { clientVersion_.store(version); }
  int32_t ClientVersion() const noexcept { return clientVersion_.load(); }

 private:
  void SetBits(uint32_t mask, bool on) noexcept;

  std::atomic<TZOLServer*> server_{nullptr};
  std::atomic<TZOLLoginInfo*> loginInfo_{nullptr};
  std::atomic<uint32_t> options_{0};
  std::atomic<int32_t> clientVersion_{0};
  mutable std::mutex lock_;
  std::u16string network_;
};

// The GSM wrapper against sox, which reads and writes WAV49 files on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/gsm.h"
#include "support/tools.h"

namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t Le32(const std::string& s, size_t at) {
  // Each byte goes through uint8_t first, because a char of 0x80 or more may be negative and would
  // smear ones over the higher bytes. The top byte is widened to uint32_t before the shift so that
  // it does not land in the sign bit of an int.
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | uint32_t(static_cast<uint8_t>(s[at + 3])) << 24;
}

// The data chunk of a RIFF file.
std::string DataChunk(const std::string& file) {
  // Chunks begin at offset 12, after "RIFF", the size and "WAVE". The condition keeps the 8-byte
  // chunk header inside the file.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = Le32(file, at + 4);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    // Chunks start at even offsets: a chunk of 1625 bytes is followed by one pad byte that its
    // size does not count, so the step is 8 + 1625 + 1.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk");
}

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A WAV49 (format 0x31) file around the blocks.
std::string Wav49(const std::string& blocks) {
  const uint32_t samples = static_cast<uint32_t>(blocks.size() / kGsmBlockBytes * kGsmFrameSamples);
  std::string fmt;
  Put16(fmt, 0x31);
  Put16(fmt, 1);
  Put32(fmt, 8000);
  // Bytes per second: 25 blocks of 65 bytes, each holding 320 samples at 8000 Hz.
  Put32(fmt, 1625);
  Put16(fmt, kGsmBlockBytes);
  Put16(fmt, 0);
  // Two more bytes of format data follow, the samples per block. They bring the fmt chunk to 20
  // bytes.
  Put16(fmt, 2);
  Put16(fmt, kGsmFrameSamples);
  std::string body = "WAVEfmt ";
  Put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt + "fact";
  Put32(body, 4);
  Put32(body, samples);
  body += "data";
  Put32(body, static_cast<uint32_t>(blocks.size()));
  body += blocks;
  if (blocks.size() & 1) body += '\0';
  std::string file = "RIFF";
  // The RIFF size covers everything after this field, which is why "WAVE" and a pad byte are part
  // of body.
  Put32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

// One processor decodes the whole run in order, since GSM full rate predicts from earlier frames.
// The input must be whole blocks, because the output is sized for whole blocks only.
std::vector<int16_t> DecodeAll(const std::string& blocks) {
  TGSM49Processor gsm;
  std::vector<int16_t> out(blocks.size() / kGsmBlockBytes * kGsmFrameSamples);
  for (size_t b = 0; b * kGsmBlockBytes < blocks.size(); ++b) {
    const auto* block = reinterpret_cast<const uint8_t*>(blocks.data() + b * kGsmBlockBytes);
    // An ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(gsm.DecodeBlock(block, out.data() + b * kGsmFrameSamples));
  }
  return out;
}

TEST(GsmWithSox, SoxMadeFileDecodesToTheSamplesSoxDecodes) {
  TTempDir dir;
  const std::string wav = dir.File("x.wav");
  RunTool("sox -R -D -n -r 8000 -c 1 -e gsm-full-rate " + wav + " synth 1 sine 1000");
  // sox counts the chunk's pad byte into its size: whole blocks only.
  std::string blocks = DataChunk(ReadBytes(wav));
  // 25 blocks are 1625 bytes, an odd count, so the chunk comes back as 1626; dividing and
  // multiplying cuts it to 1625.
  blocks.resize(blocks.size() / kGsmBlockBytes * kGsmBlockBytes);
  ASSERT_EQ(blocks.size(), 25u * kGsmBlockBytes);

  RunTool("sox -R -D " + wav + " -t raw -e signed-integer -b 16 -L " + dir.File("ref.raw"));
  const std::vector<int16_t> reference = ReadRaw16(dir.File("ref.raw"));
  const std::vector<int16_t> ours = DecodeAll(blocks);
  ASSERT_EQ(ours.size(), reference.size());
  EXPECT_EQ(ours, reference);
  // The first 800 samples, 0.1 s, are left out of the measurement so that the codec's start does
  // not count.
  EXPECT_GT(SineSnrDb(ours.data() + 800, 6400, 8000, 1000), 15);
}

TEST(GsmWithSox, WrapperEncodedBlocksAreReadBackBySox) {
  TTempDir dir;
  const std::vector<int16_t> sine = SoxSynth(dir, 8000, "synth 0.8 sine 697 vol 0.5");
  ASSERT_EQ(sine.size(), 6400u);
  TGSM49Processor gsm;
  std::string blocks(sine.size() / kGsmFrameSamples * kGsmBlockBytes, '\0');
  for (size_t b = 0; b < sine.size() / kGsmFrameSamples; ++b)
    gsm.EncodeBlock(sine.data() + b * kGsmFrameSamples,
                    reinterpret_cast<uint8_t*>(blocks.data() + b * kGsmBlockBytes));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before sox opens it.
  std::ofstream(dir.File("ours.wav"), std::ios::binary) << Wav49(blocks);

  RunTool("sox -R -D " + dir.File("ours.wav") + " -t raw -e signed-integer -b 16 -L " + dir.File("back.raw"));
  const std::vector<int16_t> back = ReadRaw16(dir.File("back.raw"));
  // Both sides decode the same blocks, so they must agree exactly; only the comparison with the
  // sine below has to allow for coding loss.
  EXPECT_EQ(back, DecodeAll(blocks));
  ASSERT_EQ(back.size(), sine.size());
  EXPECT_GT(SineSnrDb(back.data() + 800, 5600, 8000, 697), 15);
}

}  // namespace

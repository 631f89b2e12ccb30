/*
 * Checks the PCM and GSM wave readers, CheckExternalSoundFile and the two stream classes. Input
 * comes either from sox, for realistic audio judged by level, frequency and noise, or from the
 * small byte builders below, for exact samples and deliberately broken headers. The bytes are put
 * behind a TMappedMemoryStream, a reader opens it, and ReadAll drains it block by block. Error
 * tests compare the full message, so the wording of those texts is part of what is fixed here.
 */
#include "audio/wavefile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/tools.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Low half first, so 0x00010203 is stored as 03 02 01 00.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// id must have at least four characters, of which four are copied. The size field leaves out the
// pad byte: a 3-byte body is stored with size 3 but takes 12 bytes with header and padding.
void Chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& body, bool pad = true) {
  b.insert(b.end(), id, id + 4);
  Put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && body.size() % 2) b.push_back(0);
}
// Gives the plain 16-byte body without an extension field. The values are not checked, so tests
// can pass an impossible alignment or channel count.
std::vector<uint8_t> Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
  std::vector<uint8_t> f;
  Put16(f, tag);
  Put16(f, channels);
  Put32(f, rate);
  Put32(f, rate * align);
  Put16(f, align);
  Put16(f, bits);
  return f;
}
// A RIFF/WAVE file of the given chunks (id, body) in order.
std::vector<uint8_t> Wave(const std::vector<std::pair<const char*, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
  for (const auto& [id, b] : chunks) Chunk(body, id, b);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  // The RIFF size counts the WAVE tag and the chunks, but not the 8 bytes of "RIFF" and the size
  // itself.
  Put32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// unit is the number of samples per block. Ten GSM blocks arrive as 7 and then 3, and the short
// count ends the loop; one more read must give 0, so the end has to be stable.
std::vector<int16_t> ReadAll(TWaveFile& w, int32_t unit) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(unit) * 7);
  for (;;) {
    const int32_t n = w.ReadBlocks(buf.data(), 7);
    out.insert(out.end(), buf.begin(), buf.begin() + n * unit);
    if (n < 7) break;
  }
  EXPECT_EQ(w.ReadBlocks(buf.data(), 7), 0);
  return out;
}

// E is the exception type that must be caught; one not derived from it escapes and fails the test.
// A failed Open must also leave the reader unopened.
template <class E>
void ExpectOpenError(TWaveFile& w, const std::vector<uint8_t>& file, const std::string& text) {
  TMappedMemoryStream s(file.data(), int64_t(file.size()));
  try {
    w.Open(s);
    FAIL() << "opened; expected " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_FALSE(w.Opened());
}

}  // namespace

// PCM files made by sox: widths, channels and rates, read at 8000 Hz.
TEST(WaveFilePcm, SoxFilesAreReadAsMono8000) {
  TTempDir dir;
  struct Case {
    int bits, channels, rate;
  } cases[] = {{16, 1, 8000}, {8, 1, 8000}, {24, 1, 8000}, {32, 1, 8000}, {16, 2, 8000},
               {16, 1, 44100}, {16, 2, 44100}, {24, 2, 48000}, {8, 1, 11025}, {32, 1, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " ch, " + std::to_string(c.rate));
    const std::string path = dir.File("f.wav");
    // Stereo files carry the tone on the left channel only: the mono mix halves it.
    RunTool("sox -D -n -r " + std::to_string(c.rate) + " -b " + std::to_string(c.bits) + " -c " +
            std::to_string(c.channels) + " " + path + " synth 0.5 sine 1000 vol 0.5" +
            (c.channels == 2 ? " remix 1 0" : ""));
    const auto bytes = ReadFile(path);
    TMappedMemoryStream s(bytes.data(), int64_t(bytes.size()));
    int32_t rate = 0;
    // sox marks samples wider than 16 bits as the extensible format.
    EXPECT_EQ(CheckExternalSoundFile(s, true, rate), c.bits > 16 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM);
    EXPECT_EQ(rate, c.rate);
    // The check has to put the stream back at the start, because Open reads the header from the
    // same stream next.
    EXPECT_EQ(s.Position(), 0);
    TWaveFilePcm w(8000);
    w.Open(s);
    EXPECT_EQ(w.SamplesPerBlock(), 1);
    // A block holds one sample of each channel, so 24-bit stereo takes 6 bytes.
    EXPECT_EQ(w.BytesPerBlock(), c.bits / 8 * c.channels);
    const auto out = ReadAll(w, 1);
    // Half a second at 8000 Hz is 4000 samples. Files already at that rate must match exactly,
    // while resampled ones may be off by 40, or 1%.
    EXPECT_NEAR(double(out.size()), 4000, c.rate == 8000 ? 0 : 40);
    const double level = c.channels == 2 ? 0.25 : 0.5;
    // Leaves out 50 ms at each end, so the start and end of the tone do not disturb the
    // steady-signal measurements.
    const size_t skip = 400, n = out.size() - 2 * skip;
    // A sine's RMS is its peak divided by the square root of 2: level 0.5 gives about 11585, with
    // a tolerance of about 491.
    EXPECT_NEAR(Rms(out.data() + skip, n), level * 32767 / std::sqrt(2.0), level * 32767 * 0.03);
    EXPECT_NEAR(ZeroCrossingFrequency(out.data() + skip, n, 8000), 1000, 2);
    // 8-bit samples have only 256 levels, and their rounding noise calls for the lower limit.
    EXPECT_GT(SineSnrDb(out.data() + skip, n, 8000, 1000), c.bits == 8 ? 35 : 50);
    w.Close();
  }
}

// Pins exact results at the extremes, where the widths differ: 8-bit mono may reach -32768, while
// the stereo averages and the 24-bit samples stop at -32767.
TEST(WaveFilePcm, SampleWidthsConvertByTheirRules) {
  struct Case {
    uint16_t bits, channels;
    std::vector<uint8_t> data;
    // In the 8-bit stereo row, 0xFF and 0x01 become 32512 and -32512 and average to 0. In the
    // 16-bit one, 16 and 33 average to 24.5, cut to 24. Wider samples keep their top 16 bits, so
    // 24-bit 0x000100 gives 1.
    std::vector<int16_t> expect;
  } cases[] = {
      {8, 1, {0x80, 0x00, 0xFF}, {0, -32768, 32512}},
      {8, 2, {0x00, 0x00, 0xFF, 0x01}, {-32767, 0}},  // averaged, limited to -32767
      {16, 2, {0x00, 0x80, 0x00, 0x80, 0x10, 0x00, 0x21, 0x00}, {-32767, 24}},
      {24, 1, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00}, {32767, -32767, 1}},
      {32, 1, {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00}, {32767, 1}},
  };
  for (const auto& c : cases) {
    const uint16_t align = uint16_t(c.bits / 8 * c.channels);
    const auto file = Wave({{"fmt ", Fmt(1, c.channels, 8000, align, c.bits)}, {"data", c.data}});
    TMappedMemoryStream s(file.data(), int64_t(file.size()));
    TWaveFilePcm w(8000);
    w.Open(s);
    EXPECT_EQ(ReadAll(w, 1), c.expect) << c.bits << " bits";
  }
}

TEST(WaveFileGsm, SoxFileDecodesAndPartialBlocksAreLeft) {
  TTempDir dir;
  const std::string path = dir.File("g.wav");
  RunTool("sox -D -n -r 8000 -c 1 -e gsm-full-rate " + path + " synth 0.4 sine 800 vol 0.5");
  auto bytes = ReadFile(path);
  TMappedMemoryStream s(bytes.data(), int64_t(bytes.size()));
  int32_t rate = 0;
  EXPECT_EQ(CheckExternalSoundFile(s, false, rate), WAVE_FORMAT_GSM610);
  TWaveFileGsm w;
  w.Open(s);
  EXPECT_EQ(w.SamplesPerBlock(), 320);
  // This is the decoded size, 320 samples of 2 bytes; in the file a block takes 65 bytes.
  EXPECT_EQ(w.BytesPerBlock(), 640);
  const auto out = ReadAll(w, 320);
  // 0.4 s at 8000 Hz is 3200 samples, exactly ten blocks.
  EXPECT_EQ(out.size(), 10u * 320);
  EXPECT_NEAR(ZeroCrossingFrequency(out.data() + 640, out.size() - 1280, 8000), 800, 3);
  // Two blocks are skipped at each end. The codec is lossy, so the level gets a wider tolerance
  // than PCM.
  EXPECT_NEAR(Rms(out.data() + 640, out.size() - 1280), 0.5 * 32767 / std::sqrt(2.0), 1500);
  // Needed before w is used again below, as Open on a reader that is already open throws.
  w.Close();

  // Data of 3 x 65 + 10 bytes: three blocks, the partial one never decoded.
  const size_t dataAt = 60;
  // 60 is 12 bytes of RIFF header, 8 + 20 of fmt, 12 of fact and 8 of data header. The edits below
  // use this fixed offset, so the test stops here if sox lays the file out differently.
  ASSERT_EQ(std::string(bytes.begin() + dataAt - 8, bytes.begin() + dataAt - 4), "data");
  bytes.resize(dataAt + 3 * 65 + 10);
  // The new size, 205, fits in the lowest byte, so the other three become zero.
  bytes[dataAt - 4] = 3 * 65 + 10;
  bytes[dataAt - 3] = bytes[dataAt - 2] = bytes[dataAt - 1] = 0;
  TMappedMemoryStream s2(bytes.data(), int64_t(bytes.size()));
  w.Open(s2);
  EXPECT_EQ(ReadAll(w, 320).size(), 3u * 320);
}

TEST(WaveFileGsm, HeaderChecksInOrder) {
  TTempDir dir;
  RunTool("sox -D -n -r 8000 -c 1 -e gsm-full-rate " + dir.File("g.wav") + " synth 0.1 sine 800");
  const auto good = ReadFile(dir.File("g.wav"));
  // fmt body at 20; fact chunk header at 40.
  struct Case {
    // Offset into the whole file. From the fmt body at 20 come tag (20), channels (22), rate (24),
    // block align (32), extension size (36) and samples per block (38); 16 is the fmt chunk's
    // size.
    size_t at;
    // Replaces only the low byte of its field: 8000 is 0x1F40, so 0x44 makes 8004, and 320 is
    // 0x0140, so 0x41 makes 321.
    uint8_t value;
    const char* text;
  } cases[] = {
      {20, 0x02, "Not GSM format"},  // tag 2
      {22, 0x02, "Not mono sound"},
      {24, 0x44, "Sample rate is not 8000 Hz"},
      {32, 0x40, "Not GSM format"},  // block align 64
      {36, 0x04, "Unknown format of header of wave gsm 610 file"},
      {38, 0x41, "Unknown format of header of wave gsm 610 file"},
      {40, 'X', "No \"fact\" chunk in wave"},
      {16, 0x16, "WAVE file is corrupted"},  // fmt of 22 bytes: the walk loses its way
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the file to a single deviation, so the message shows which
    // check fired.
    auto bad = good;
    bad[c.at] = c.value;
    TWaveFileGsm w;
    ExpectOpenError<EWaveFileError>(w, bad, c.text);
  }
  TWaveFileGsm w;
  // Tag 49 is right, but the 16-byte fmt body lacks the GSM extension, which has its own exception
  // type.
  ExpectOpenError<EWaveGsmFileErrorCorrupted>(
      w, Wave({{"fmt ", Fmt(49, 1, 8000, 65, 0)}, {"fact", {0, 0, 0, 0}}, {"data", {1, 2}}}),
      "Header of wave gsm 610 file is corrupted");
  // The reverse case: a valid GSM file given to the PCM reader.
  TWaveFilePcm pcm(8000);
  ExpectOpenError<EWaveFileErrorNotWave>(pcm, good, "Not PCM wave");
}

// Walks the chunk list with extra, missing, repeated and oversized chunks. The 128-byte limit lies
// between two cases: with LIST the headers end at 12 + 24 + 48 + 8 = 92 bytes and the file opens,
// while the two fact chunks alone take them to 12 + 24 + 68 + 48 = 152.
TEST(WaveFile, HeaderWalkAndBrokenHeaders) {
  const auto fmt = Fmt(1, 1, 8000, 2, 16);
  const std::vector<uint8_t> data = {1, 0, 2, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* error;  // nullptr: opens and delivers the samples 1, 2
  } cases[] = {
      {"LIST between fmt and data", Wave({{"fmt ", fmt}, {"LIST", std::vector<uint8_t>(40, 'x')}, {"data", data}}), nullptr},
      {"odd chunk with its pad byte", Wave({{"junk", {1, 2, 3}}, {"fmt ", fmt}, {"data", data}}), nullptr},
      {"headers beyond 128 bytes", Wave({{"fmt ", fmt}, {"fact", std::vector<uint8_t>(60, 0)}, {"fact", std::vector<uint8_t>(40, 0)}, {"data", data}}),
       "WAVE file header is too long"},
      {"not RIFF", std::vector<uint8_t>(64, 'R'), "File is not RIFF"},
      {"AVI", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0, 0, 0}, "File is not WAVE"},
      {"10 bytes", {'R', 'I', 'F', 'F', 2, 0, 0, 0, 'W', 'A'}, "WAVE file is corrupted"},
      {"no data chunk", Wave({{"fmt ", fmt}}), "WAVE file is corrupted"},
      {"two fmt chunks", Wave({{"fmt ", fmt}, {"fmt ", fmt}, {"data", data}}), "WAVE file is corrupted"},
      {"fmt of 2 GB", Wave({{"fmt ", fmt}}), "WAVE file header is too long"},
      {"data of 2 GB", Wave({{"fmt ", fmt}, {"data", data}}), "WAVE file data is too long"},
      {"short fmt", Wave({{"fmt ", std::vector<uint8_t>(fmt.begin(), fmt.begin() + 14)}, {"data", data}}),
       "Header of wave file is corrupted"},
      {"block align 0", Wave({{"fmt ", Fmt(1, 1, 8000, 0, 16)}, {"data", data}}), "Header of wave file is corrupted"},
      {"12-bit samples", Wave({{"fmt ", Fmt(1, 1, 8000, 2, 12)}, {"data", data}}), "Header of wave file is corrupted"},
      {"no channels", Wave({{"fmt ", Fmt(1, 0, 8000, 2, 16)}, {"data", data}}), "Header of wave file is corrupted"},
  };
  // Sizes with the top bit set.
  cases[8].file[16 + 3] = 0x80;
  // The data header starts at 12 + 8 + 16 = 36 and the top byte of its size is 7 further on,
  // making the size 0x80000004. Both patches pick their case by index, so inserting a case above
  // them means changing the indices.
  cases[9].file[12 + 8 + 16 + 7] = 0x80;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWaveFilePcm w(8000);
    if (c.error == nullptr) {
      TMappedMemoryStream s(c.file.data(), int64_t(c.file.size()));
      w.Open(s);
      EXPECT_EQ(ReadAll(w, 1), (std::vector<int16_t>{1, 2}));
    } else {
      ExpectOpenError<EWaveFileError>(w, c.file, c.error);
    }
  }
  // The base class parses headers but decodes nothing: its properties need an open file, a second
  // Open is refused, and ReadBlocks exists only in the derived readers.
  TWaveFile plain;
  EXPECT_THROW(plain.Channels(), Exception);
  const auto file = Wave({{"fmt ", fmt}, {"data", data}});
  TMappedMemoryStream s(file.data(), int64_t(file.size()));
  plain.Open(s);
  EXPECT_THROW(plain.Open(s), Exception);
  int16_t x;
  try {
    plain.ReadBlocks(&x, 1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TWaveFile.ReadBlocks: no implementation");
  }
}

TEST(WaveFile, CheckExternalSoundFileCodesAndTexts) {
  struct Case {
    std::vector<uint8_t> file;
    // With true, rates from 8000 to 48000 Hz are acceptable, as the reader can convert them; with
    // false only 8000 is. Hence 6000 Hz gives -4 in the first row and -1 in the second.
    bool convert;
    // Negative codes are problems, 0 is an unknown format, and a positive value is the file's
    // format tag. The tag 0xFFFE must come back as 65534, not sign-extended to -2, which means
    // "not mono".
    int32_t code;
  } cases[] = {
      {Wave({{"fmt ", Fmt(1, 1, 6000, 2, 16)}, {"data", {0, 0}}}), true, -4},
      {Wave({{"fmt ", Fmt(1, 1, 6000, 2, 16)}, {"data", {0, 0}}}), false, -1},
      {Wave({{"fmt ", Fmt(1, 1, 96000, 2, 16)}, {"data", {0, 0}}}), true, -5},
      {Wave({{"fmt ", Fmt(1, 1, 44100, 2, 16)}, {"data", {0, 0}}}), true, 1},
      {Wave({{"fmt ", Fmt(1, 0, 8000, 2, 16)}, {"data", {0, 0}}}), false, -2},
      {Wave({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", {}}}), false, -7},
      {Wave({{"fmt ", Fmt(1, 1, 8000, 0, 16)}, {"data", {0, 0}}}), false, 0},
      {Wave({{"fmt ", Fmt(0xFFFE, 1, 8000, 2, 16)}, {"data", {0, 0}}}), false, 0xFFFE},
      {Wave({{"fmt ", Fmt(85, 1, 8000, 2, 16)}, {"data", {0, 0}}}), false, 85},
      {std::vector<uint8_t>(100, 7), false, 0},
  };
  for (const auto& c : cases) {
    TMappedMemoryStream s(c.file.data(), int64_t(c.file.size()));
    s.SetPosition(0);
    int32_t rate = 0;
    EXPECT_EQ(CheckExternalSoundFile(s, c.convert, rate), c.code);
    // The position must be restored after a rejected file too.
    EXPECT_EQ(s.Position(), 0);
  }
  const std::pair<int32_t, const char16_t*> texts[] = {
      {0, u"external file \"a.wav\" has unknown audio format"},
      {-1, u"external file \"a.wav\" has sample rate not 8000 hz"},
      {-2, u"external file \"a.wav\" is not mono"},
      {-3, u"external file \"a.wav\" not found"},
      {-4, u"external file \"a.wav\" has sample rate less 8000 hz"},
      {-5, u"external file \"a.wav\" has sample rate more 48000 hz"},
      {-6, u"external file \"a.wav\" has incorrect sample rate: 9000"},
      {-7, u"external file \"a.wav\" has zero sound length"},
  };
  // The rate argument shows up only in the text for -6; the other texts ignore it.
  for (const auto& [code, text] : texts) EXPECT_EQ(SoundFileProblemText(code, u"a.wav", 9000), text);
}

TEST(SoundStreams, FileStreamErrorsAndMemoryStream) {
  TZOLFileStream f;
  try {
    f.OpenFile("/nonexistent/zol.wav");
    FAIL();
  } catch (const Exception& e) {
    // Only the path is required in the message, so the rest of the wording may change.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/zol.wav"), std::string::npos);
  }
  EXPECT_FALSE(f.IsOpen());
  TTempDir dir;
  WriteRaw16(dir.File("x.raw"), {1, 2, 3});
  f.OpenFile(dir.File("x.raw"));
  EXPECT_EQ(f.Size(), 6);
  uint8_t buf[8];
  // Asking for more than is left gives a short count, and at the end 0, without an exception.
  EXPECT_EQ(f.Read(buf, 8), 6);
  EXPECT_EQ(f.Read(buf, 8), 0);
  const uint8_t mem[3] = {9, 8, 7};
  TMappedMemoryStream m(mem, 3);
  // The memory stream takes no data: Write reports 0 bytes.
  EXPECT_EQ(m.Write(mem, 3), 0);
  // One back from the end of 3 bytes is position 2, leaving just the 7 to read.
  m.Seek(-1, SEEK_END);
  EXPECT_EQ(m.Read(buf, 8), 1);
  EXPECT_EQ(buf[0], 7);
  // A position past the end is accepted and reads nothing, whereas one before the start throws.
  m.SetPosition(10);
  EXPECT_EQ(m.Read(buf, 8), 0);
  EXPECT_THROW(m.Seek(-1, SEEK_SET), Exception);
}

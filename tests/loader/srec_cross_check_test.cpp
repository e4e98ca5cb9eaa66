// Cross-check with an independent reader: what BSLLoadTIFile puts into the image, decoded back
// to addresses and bytes, must equal what srec_cat (Debian's srecord) reads from the same file,
// outside the loader's area and the vectors; the vector table must equal srec_cat's bytes at
// 0xFFE0..0xFFFF (0xFF where it has none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loader/host_bsl.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::VirtualClock;

using Memory = std::map<uint32_t, uint8_t>;

bool Protected(uint32_t a) {
  return (a >= kLoaderAreaStart && a < kLoaderAreaEnd) || (a >= kVectorBase && a <= 0xFFFF);
}

// srec_cat's reading of a TI-TXT file, written back out by it as TI-TXT and parsed here.
bool SrecRead(const std::string& in, const std::string& out, Memory* memory) {
  const std::string command = "srec_cat '" + in + "' -TI_TXT -o '" + out + "' -TI_TXT 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream file(out);
  std::string token;
  uint32_t address = 0;
  while (file >> token) {
    if (token == "q") break;
    if (token[0] == '@') {
      address = static_cast<uint32_t>(std::stoul(token.substr(1), nullptr, 16));
      continue;
    }
    (*memory)[address++] = static_cast<uint8_t>(std::stoul(token, nullptr, 16));
  }
  return true;
}

// The image text decoded: each word "HHLL" holds LL at its address and HH after it. The FF that
// completes an odd last byte is noted in `padding`.
void DecodeImage(const std::string& text, Memory* memory, std::set<uint32_t>* padding) {
  size_t i = 0;
  while (i < text.size()) {
    ASSERT_EQ(text[i], '@') << i;
    uint32_t address = static_cast<uint32_t>(std::stoul(text.substr(i + 1, 5), nullptr, 16));
    i += kMarkerLength;
    while (i < text.size() && text[i] != '@') {
      ASSERT_LE(i + 4, text.size());
      const uint8_t high = static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
      const uint8_t low = static_cast<uint8_t>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
      EXPECT_FALSE(memory->count(address)) << "overlap at " << address;
      (*memory)[address] = low;
      (*memory)[address + 1] = high;
      i += 4;
      address += 2;
    }
    // Only the high byte of a section's last word can be the completing FF.
    if (memory->count(address - 1) && (*memory)[address - 1] == 0xFF) padding->insert(address - 1);
  }
}

struct Section {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

std::string Format(const std::vector<Section>& sections, bool crlf, bool lower, std::mt19937& rng) {
  const char* eol = crlf ? "\r\n" : "\n";
  std::string out;
  char buf[16];
  for (const Section& s : sections) {
    std::snprintf(buf, sizeof buf, lower ? "@%x" : "@%X", s.address);
    out += buf;
    out += eol;
    const size_t perLine = 1 + rng() % 32;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      std::snprintf(buf, sizeof buf, lower ? "%02x" : "%02X", s.bytes[i]);
      out += buf;
      out += (i + 1) % perLine == 0 || i + 1 == s.bytes.size() ? eol : " ";
    }
  }
  return out + "q" + eol;
}

// A random valid file: many sections in ascending order in the three programmable regions,
// odd lengths, sometimes a section in the loader's area, vectors from a random even word on.
std::string RandomFile(std::mt19937& rng) {
  struct Region {
    uint32_t begin, end;
  };
  const Region regions[] = {
      {0x1100, kLoaderAreaStart}, {kLoaderAreaEnd, kVectorBase}, {0x10000, kAddressLimit}};
  std::vector<Section> sections;
  std::vector<std::pair<uint32_t, uint32_t>> used;
  const int count = 1 + static_cast<int>(rng() % 25);
  for (int n = 0, tries = 0; n < count && tries < 1000; ++tries) {
    const Region& r = regions[rng() % 3];
    const uint32_t length = 1 + rng() % 300;
    // One byte more than the data, for the FF that completes an odd last byte.
    const uint32_t span = length + 1;
    if (r.end - r.begin <= span) continue;
    const uint32_t start = r.begin + rng() % (r.end - r.begin - span);
    bool clash = false;
    for (const auto& [b, e] : used) clash |= start < e && b < start + span;
    if (clash) continue;
    used.emplace_back(start, start + span);
    Section s{start, {}};
    for (uint32_t i = 0; i < length; ++i) s.bytes.push_back(static_cast<uint8_t>(rng()));
    sections.push_back(std::move(s));
    ++n;
  }
  if (rng() % 3 == 0) {
    Section loader{kLoaderAreaStart + 2 * static_cast<uint32_t>(rng() % 256), {}};
    for (int i = 0; i < 64; ++i) loader.bytes.push_back(static_cast<uint8_t>(rng()));
    sections.push_back(std::move(loader));
  }
  const uint32_t first = rng() % kVectorCount;
  Section vectors{kVectorBase + 2 * first, {}};
  const uint32_t words = 1 + rng() % (kVectorCount - first);
  for (uint32_t i = 0; i < 2 * words; ++i) vectors.bytes.push_back(static_cast<uint8_t>(rng()));
  sections.push_back(std::move(vectors));
  std::sort(sections.begin(), sections.end(),
            [](const Section& a, const Section& b) { return a.address < b.address; });
  return Format(sections, rng() % 2, rng() % 2, rng);
}

class SrecCrossCheckTest : public ::testing::Test {
 protected:
  void Check(const std::string& name, const std::string& content) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path("image.txt");
    std::ofstream(path, std::ios::binary) << content;
    HostBSL host(nullptr);
    ASSERT_EQ(BSLLoadTIFile(&host, path.c_str()), 1);
    Memory srec;
    ASSERT_TRUE(SrecRead(path, dir.Path("srec.txt"), &srec)) << "srec_cat refused the file";

    Memory ours;
    std::set<uint32_t> padding;
    DecodeImage(std::string(host.imageText.get(), host.imageLength), &ours, &padding);
    for (const auto& [address, byte] : ours) {
      EXPECT_FALSE(Protected(address)) << std::hex << address;
      auto it = srec.find(address);
      if (it == srec.end()) {
        EXPECT_TRUE(padding.count(address) && byte == 0xFF)
            << "extra byte at " << std::hex << address;
      } else {
        EXPECT_EQ(byte, it->second) << "at " << std::hex << address;
      }
    }
    for (const auto& [address, byte] : srec) {
      if (!Protected(address)) {
        EXPECT_TRUE(ours.count(address)) << "missing " << std::hex << address;
      }
    }
    for (uint32_t i = 0; i < kVectorCount; ++i) {
      const uint32_t a = kVectorBase + 2 * i;
      const uint32_t low = srec.count(a) ? srec[a] : 0xFF;
      const uint32_t high = srec.count(a + 1) ? srec[a + 1] : 0xFF;
      EXPECT_EQ(host.vectors[i], high << 8 | low) << "vector " << i;
    }
    ++checked;
  }

  VirtualClock clock;
  TempDir dir;
  int checked = 0;
};

TEST_F(SrecCrossCheckTest, HandMadeEdgeCases) {
  const std::pair<const char*, std::string> cases[] = {
      {"the product's image", ReadWholeFile(QUORBSL_IMAGE_FILE)},
      {"odd byte counts, lower case, CRLF",
       "@1100\r\nab cd ef\r\n@2000\r\n01\r\n@fffe\r\n00 11\r\nq\r\n"},
      {"loader area skipped, 0xFE00 kept", "@1100\n01 02\n@FA00\n" + std::string("AA BB CC DD\n") +
                                               "@FE00\n05 06 07\n@FFE0\n10 11 12 13\nq\n"},
      {"up to the edges of the protected areas",
       "@F9F0\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
       "@FFD0\n10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n@FFFE\n34 12\nq\n"},
      {"five-digit addresses to the top of the space",
       "@10000\n01 02 03\n@FFFFC\nF1 F2 F3 F4\n@FFF0\n"
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\nq\n"},
      {"all sixteen vectors",
       "@1100\n31 40 00 0A\n@FFE0\n"
       "00 11 02 11 04 11 06 11 08 11 0A 11 0C 11 0E 11\n"
       "10 11 12 11 14 11 16 11 18 11 1A 11 1C 11 00 11\nq\n"},
  };
  for (const auto& [name, content] : cases) Check(name, content);
  EXPECT_EQ(checked, 6);
}

TEST_F(SrecCrossCheckTest, RandomFiles) {
  std::mt19937 rng(20261212);
  for (int i = 0; i < 60; ++i) Check("random file " + std::to_string(i), RandomFile(rng));
  EXPECT_EQ(checked, 60);
}

}  // namespace

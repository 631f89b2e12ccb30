#include "app/logfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds lines at ticks; returns what would be written, count lines included.
std::vector<std::u16string> Written(TLogRepeatFilter& filter,
                                    const std::vector<std::pair<uint32_t, std::u16string>>& lines) {
  std::vector<std::u16string> out, summaries;
  for (const auto& [tick, text] : lines) {
    const bool admitted = filter.Admit(text, tick, summaries);
    out.insert(out.end(), summaries.begin(), summaries.end());
    if (admitted) out.push_back(text);
  }
  return out;
}

TEST(LogRepeatFilter, FloodOfOneLineCollapsesIntoCountLines) {
  TLogRepeatFilter filter(1000);
  std::vector<std::pair<uint32_t, std::u16string>> lines;
  for (uint32_t t = 0; t < 2500; ++t) lines.push_back({t, u"RX: Buffer pool underflow"});
  lines.push_back({2600, u"other"});
  // The last run's count waits for its window to pass.
  lines.push_back({3600, u"later"});
  const std::u16string u = u"RX: Buffer pool underflow";
  // Three times a window, then the count of the rest.
  EXPECT_EQ(Written(filter, lines),
            (std::vector<std::u16string>{u, u, u, u"Repeated 997 times: " + u, u, u, u, u"Repeated 997 times: " + u, u,
                                         u, u, u"other", u"Repeated 497 times: " + u, u"later"}));
}

TEST(LogRepeatFilter, LinesInTurnsCollapseAndDistinctLinesPass) {
  TLogRepeatFilter filter(1000);
  std::vector<std::pair<uint32_t, std::u16string>> lines;
  for (uint32_t t = 0; t < 10; ++t) {
    lines.push_back({t, u"Public message from: S"});
    lines.push_back({t, u"> hello"});
  }
  for (uint32_t i = 0; i < 6; ++i) lines.push_back({20, u"line " + std::u16string(1, u'0' + i)});
  const auto out = Written(filter, lines);
  // Both repeated lines are counted once the newer lines push them out.
  const std::u16string from = u"Public message from: S", text = u"> hello";
  EXPECT_EQ(out, (std::vector<std::u16string>{from, text, from, text, from, text, u"line 0", u"line 1",
                                              u"Repeated 7 times: " + from, u"line 2", u"Repeated 7 times: " + text,
                                              u"line 3", u"line 4", u"line 5"}));
}

}  // namespace

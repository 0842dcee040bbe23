/*
 * Checks the numbered text table and the splitting of its bar-separated lists. Known ids load
 * fixed texts, unknown ids load an empty string, and a list splits at each '|' until the first
 * empty piece.
 */
#include "host/string_table.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StringTableTest, HoldsTheNumberedTexts) {
  const std::pair<int, std::string> cases[] = {
      {101, "&About CorvaneServer..."},
      {224, "Begin update"},
      {225, "Stop all updates"},
      {226, "Refresh too fast"},
      {233, "Auto"},
      {234, "Manual"},
      {1980, "Connecting to the server"},
      {32775, "Manage|Refresh| |Start|Stop| |Options|Search| |Help|Exit|"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(LoadResourceString(id), text) << id;
  // Zero, a negative id and the near neighbours of a known id all load an empty string rather than
  // failing.
  for (int unknown : {0, -1, 100, 102, 99999}) EXPECT_EQ(LoadResourceString(unknown), "");
  // Every id listed loads a non-empty text.
  for (int id : ResourceStringIds()) EXPECT_FALSE(LoadResourceString(id).empty()) << id;
  // The id list holds exactly 32 entries, so adding or removing a text means updating this count.
  EXPECT_EQ(ResourceStringIds().size(), 32u);
}

TEST(StringTableTest, SplitsListsAtBarsAndStopsAtTheFirstEmptyPiece) {
  using V = std::vector<std::string>;
  // An empty piece ends the list: "a||b|" yields only "a", and a leading bar yields nothing. A
  // single space is not empty, so " " pieces are kept as separators.
  const std::pair<std::string, V> cases[] = {
      {"Quick Update|Full Update|", V{"Quick Update", "Full Update"}},
      {"a|b", V{"a", "b"}},
      {"a||b|", V{"a"}},
      {"", V{}},
      {"|a|", V{}},
      {"Start| |Stop|", V{"Start", " ", "Stop"}},
  };
  for (const auto& [list, pieces] : cases) EXPECT_EQ(SplitResourceList(list), pieces) << list;
  EXPECT_EQ(SplitResourceList(LoadResourceString(kIdsUpdateStatusNames)),
            (V{"Wait", "Downloading", "Complete", "Failed", "Stop", "Pause", "Cancel"}));
  EXPECT_EQ(SplitResourceList(LoadResourceString(kIdsToolbarLabels)).size(), 11u);
}

}  // namespace
}  // namespace corvane

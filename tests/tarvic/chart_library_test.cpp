// The chart library of the shipped data directory (lib.chart): bar and line charts drawn
// from label/value rows decode as PNG pictures of the size asked for, with the bars and
// points where the values put them.

#include <gd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class ChartLibraryTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  DataDirectoryContext c{CopyShippedDataDirectory(scratch.path)};
  ThreadStruct* ts = c.ts;

  void SetRows(const std::vector<std::pair<const char*, const char*>>& rows) {
    ConfigNode* node = c.gs->volatileRoot->GetSubnode(ts, "rows", false, false, true, false);
    for (size_t i = 0; i < rows.size(); i++) {
      ConfigNode* row = new_ConfigNode_child(ts, node, std::to_string(i).c_str(), true, true);
      new_ConfigNode_child_with_value(ts, row, "label", true, true, rows[i].first);
      new_ConfigNode_child_with_value(ts, row, "value", true, true, rows[i].second);
    }
  }

  // Draws the chart and returns the decoded picture (null when it does not decode).
  gdImagePtr Draw(const char* kind, const fs::path& path, int width, int height) {
    std::string code = std::string("include 'lib.chart'; chart_") + kind + "('volatile.rows', '" + path.string() +
                       "', " + std::to_string(width) + ", " + std::to_string(height) + ")";
    std::string raised = RaisedText(ts, [&] { delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str())); }, "");
    EXPECT_EQ(raised, "") << code;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    gdImagePtr image = gdImageCreateFromPng(file);
    fclose(file);
    // A chart of few colours is written as a palette picture: its pixels are read here as
    // colours, not as palette entries.
    if (image != nullptr && !gdImageTrueColor(image)) gdImagePaletteToTrueColor(image);
    return image;
  }
};

constexpr int kWhite = 0xFFFFFF;
constexpr int kBar = (40 << 16) | (110 << 8) | 200;
constexpr int kLine = (200 << 16) | (60 << 8) | 40;

TEST_F(ChartLibraryTest, BarChartsDecodeAtTheirSizeWithBarsScaledToTheLargestValue) {
  SetRows({{"Mon", "12"}, {"Tue", "30"}, {"Wed", "0"}, {"Thursday, a long label", "18"}});
  gdImagePtr image = Draw("bar", scratch.path / "charts" / "bar.png", 300, 200);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdImageSX(image), 300);
  EXPECT_EQ(gdImageSY(image), 200);
  // Four places of 62 pixels from x = 41; bars 41 wide in their middle; the plot's
  // bottom row is y = 174 and the largest value reaches 164 pixels up.
  EXPECT_EQ(gdImageGetPixel(image, 133, 170) & 0xFFFFFF, kBar);
  EXPECT_EQ(gdImageGetPixel(image, 133, 12) & 0xFFFFFF, kBar);  // the tallest bar, near the top
  EXPECT_EQ(gdImageGetPixel(image, 133, 8) & 0xFFFFFF, kWhite);
  EXPECT_EQ(gdImageGetPixel(image, 71, 170) & 0xFFFFFF, kBar);
  EXPECT_EQ(gdImageGetPixel(image, 71, 60) & 0xFFFFFF, kWhite);  // 12 of 30 reaches y = 109
  EXPECT_EQ(gdImageGetPixel(image, 195, 170) & 0xFFFFFF, kWhite);  // the value 0 draws no bar
  gdImageDestroy(image);
}

TEST_F(ChartLibraryTest, LineChartsMarkEveryRowAndEmptyDataStillGivesAPicture) {
  SetRows({{"a", "5"}, {"b", "10"}, {"c", "-3"}});
  gdImagePtr image = Draw("line", scratch.path / "line.png", 200, 120);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdImageSX(image), 200);
  EXPECT_EQ(gdImageSY(image), 120);
  // Places of 49 pixels from x = 41, points in their middle; bottom y = 94, 84 pixels up.
  EXPECT_EQ(gdImageGetPixel(image, 65, 52) & 0xFFFFFF, kLine);  // 5 of 10
  EXPECT_EQ(gdImageGetPixel(image, 114, 10) & 0xFFFFFF, kLine);  // 10, at the top
  EXPECT_EQ(gdImageGetPixel(image, 163, 94) & 0xFFFFFF, kLine);  // a negative value sits on 0
  gdImageDestroy(image);

  c.gs->volatileRoot->GetSubnode(ts, "rows", false, false, true, false)->DeleteAllSubnodes(ts);
  image = Draw("bar", scratch.path / "empty.png", 120, 80);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdImageSX(image), 120);
  EXPECT_EQ(gdImageSY(image), 80);
  gdImageDestroy(image);
}

}  // namespace

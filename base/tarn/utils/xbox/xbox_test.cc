/*
 * Compares the frames Box builds with strings assembled by hand, so a change in border, padding or
 * character counting fails a test. Rep supplies the expected dash runs without going through the
 * printer's own helper. Width then confirms that the lines of a box whose text fits come to
 * exactly kWidth.
 */
#include "tarn/utils/xbox/xbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::xbox {
namespace {

std::string Rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kDash = "\u2500";

TEST(Box, BordersCentreTheTitleInFiftySixCharacters) {
  struct Case {
    std::string title;
    size_t left, right;
  };
  // "Mesh1" has 5 characters and takes 7 with the corners, so left is (56 - 7) / 2 = 24 and right
  // gets the remaining 25.
  const Case cases[] = {
      {"Global", 24, 24},   {"Node", 25, 25}, {"", 27, 27},  // 54 dashes between the corners
      {"Mesh1", 24, 25},                                     // odd width: the extra dash goes right
      {"节点信息", 25, 25},                                  // one character per code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string box = Box(c.title, {});
    std::string want = "\u250c" + Rep(kDash, c.left) + c.title + Rep(kDash, c.right) + "\u2510\n" +
                       "\u2514" + Rep(kDash, 54) + "\u2518\n";
    EXPECT_EQ(box, want);
    EXPECT_EQ(Width(box.substr(0, box.find('\n'))), kWidth);
  }
}

TEST(Box, RowsArePaddedToTheRightBar) {
  // The 53-character row is the widest that fits: with the leading "| " it uses 55, so no padding
  // goes before the bar.
  const std::vector<std::string> infos = {"PID: 4242", "模式: debug", "", std::string(53, 'x')};
  std::string box = Box("Global", infos);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = box.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(box.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "| PID: 4242" + std::string(44, ' ') + "|");
  EXPECT_EQ(lines[2], "| 模式: debug" + std::string(44, ' ') + "|");
  EXPECT_EQ(lines[3], "| " + std::string(53, ' ') + "|");
  EXPECT_EQ(lines[4], "| " + std::string(53, 'x') + "|");
  for (const std::string& l : lines) EXPECT_EQ(Width(l), kWidth) << l;
}

TEST(Box, TooWideTextIsKeptWhole) {
  // At 60 characters the row uses 62 and gets no padding; the title, also 62 with its corners,
  // gets no dashes.
  const std::string row(60, 'r');
  const std::string title(60, 't');
  std::string box = Box(title, std::vector<std::string>{row});
  EXPECT_EQ(box.substr(0, box.find('\n')), "\u250c" + title + "\u2510");
  EXPECT_NE(box.find("| " + row + "|\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::xbox

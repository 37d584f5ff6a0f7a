#include "mode/login_ws/service/logs.h"

#include <gtest/gtest.h>

#include "tarn/utils/xfmt/xfmt.h"

namespace login_ws::service {
namespace {

TEST(Clip, KeepsShortValuesAndCutsLongOnesAtACharacter) {
  const std::string han = "\xE4\xB8\xAD";  // one three-byte character
  struct Case {
    std::string value;
    size_t max;
    std::string want;
  } cases[] = {
      {"alice", 8, "alice"},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678...(9 bytes)"},
      {"", 8, ""},
      // 7 bytes of ASCII, then a character that would not fit whole: cut before it
      {"1234567" + han + "x", 8, "1234567...(11 bytes)"},
      {"123456" + han + "x", 9, "123456" + han + "...(10 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn::Sprintf("%s", Clip(c.value, c.max)), c.want) << c.value;
  }
  EXPECT_EQ(tarn::Sprintf("[%v]", Clip(std::string(200, 'a'))),
            "[" + std::string(kClipBytes, 'a') + "...(200 bytes)]");
}

// A refusal's kind, which its summary line names, is its format up to the first colon.
TEST(KindOf, IsTheFormatBeforeItsFirstColon) {
  EXPECT_EQ(KindOf("parse signature failed: %v"), "\"parse signature failed\" lines");
  EXPECT_EQ(KindOf("login response failed: account=%s, code=%d"),
            "\"login response failed\" lines");
  EXPECT_EQ(KindOf("no colon %v"), "\"no colon %v\" lines");
}

}  // namespace
}  // namespace login_ws::service

#include "tarn/internal/transporter/internal/protocol/protocol.h"

#include <gtest/gtest.h>

namespace tarn::transporter::protocol {
namespace {

TEST(Protocol, HeartbeatBytes) {
  auto hb = Heartbeat();
  EXPECT_EQ(std::vector<uint8_t>(hb.begin(), hb.end()), (std::vector<uint8_t>{0, 0, 0, 1, 0x80}));
}

}  // namespace
}  // namespace tarn::transporter::protocol

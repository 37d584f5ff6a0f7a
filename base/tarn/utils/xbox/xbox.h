// The box printer: a titled frame of text rows, 56 characters wide, on the standard output.
//
//   ┌────────────────────────Global────────────────────────┐
//   | PID: 4242                                            |
//   └──────────────────────────────────────────────────────┘
//
// Widths count characters (code points), not bytes, so a Chinese character counts as one.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::xbox {

inline constexpr size_t kWidth = 56;

// The box's lines, each ended by a line feed. A title or row too wide for the box is written
// whole: the line is then longer, never cut.
std::string Box(std::string_view name, std::span<const std::string> infos);

// Writes Box(name, infos) to the standard output in one write, waiting for a pipe or socket
// nobody reads at most the standard output's bound (tarn/utils/xout); then the box is lost.
void PrintBoxInfo(std::string_view name, std::span<const std::string> infos);
inline void PrintBoxInfo(std::string_view name, std::initializer_list<std::string> infos) {
  PrintBoxInfo(name, std::span<const std::string>(infos.begin(), infos.size()));
}

// Characters (code points) in UTF-8 text.
size_t Width(std::string_view text);

}  // namespace tarn::xbox

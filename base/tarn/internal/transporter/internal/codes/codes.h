// Reply codes of the link protocol and their mapping to errors.
//
//   0 ok, 1 "not found session" (also wrapped), 2 any other failure.
#pragma once

#include <cstdint>

#include "tarn/errors/error.h"

namespace tarn::transporter::codes {

inline constexpr uint16_t OK = 0;
inline constexpr uint16_t NotFoundSession = 1;
inline constexpr uint16_t InternalError = 2;

// The answering side: no error 0, "not found session" anywhere in the chain 1, else 2.
uint16_t ErrorToCode(const Error& err);
// The asking side: 0 no error, 1 "not found session", any other code "unknown error".
Error CodeToError(uint16_t code);

}  // namespace tarn::transporter::codes

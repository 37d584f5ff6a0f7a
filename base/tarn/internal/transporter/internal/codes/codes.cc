/*
 * Turns errors into reply codes and back, losing detail on the way: a wrapped ErrNotFoundSession
 * comes back bare, and any other failure comes back as ErrUnknownError.
 */
#include "tarn/internal/transporter/internal/codes/codes.h"

#include "tarn/errors/errors.h"

namespace tarn::transporter::codes {

uint16_t ErrorToCode(const Error& err) {
  if (!err) return OK;
  if (errors::Is(err, errors::ErrNotFoundSession)) return NotFoundSession;
  return InternalError;
}

Error CodeToError(uint16_t code) {
  switch (code) {
    case OK:
      return nullptr;
    case NotFoundSession:
      return errors::ErrNotFoundSession;
    default:
      return errors::ErrUnknownError;
  }
}

}  // namespace tarn::transporter::codes

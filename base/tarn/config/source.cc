/*
 * Passes a loaded file's format and content to the function it carries, or returns a fixed error
 * when that is unset.
 */
#include "tarn/config/source.h"

#include "tarn/errors/errors.h"

namespace tarn::config {

std::pair<Dyn, Error> Configuration::Decode() const {
  if (!decoder) return {Dyn(), errors::ErrInvalidDecoder};
  return decoder(Format, Content);
}

Error Configuration::Scan(encoding::Target dest) const {
  if (!scanner) return errors::ErrInvalidScanner;
  return scanner(Format, Content, dest);
}

}  // namespace tarn::config

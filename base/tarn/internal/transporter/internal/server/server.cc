#include "tarn/internal/transporter/internal/server/server.h"

#include "tarn/errors/errors.h"

namespace tarn::transporter::server {

Options DefaultOptions() { return Options{}; }

std::pair<std::shared_ptr<Server>, Error> NewServer(Options) {
  return {nullptr, errors::ErrUnknownError};
}

}  // namespace tarn::transporter::server

// Reading a signed request body, shared by the login handlers.
#pragma once

#include <string_view>

#include "mode/login_ws/service/logs.h"
#include "tarn/component/http/http.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"
#include "tarn/log/log.h"

namespace login_ws::service {

// Checks the request's signature and decodes its body into req. On failure it logs the error
// with parseFailed or unmarshalFailed (formats taken at the caller, so the record names the
// handler) as a refused request, one line without a stack (bounded: lines), and returns false; the
// handler then answers code -1.
template <class Req>
bool ReadSignedRequest(tarn::http::Context& ctx, Req* req, tarn::admit::Lines& lines,
                       tarn::log::Fmt parseFailed, tarn::log::Fmt unmarshalFailed) {
  auto [data, perr] = ctx.ParseSignature();
  if (perr) {
    Refused(lines, parseFailed, perr);
    return false;
  }
  if (tarn::Error err = tarn::json::Unmarshal(std::string_view(data), req)) {
    Refused(lines, unmarshalFailed, err);
    return false;
  }
  return true;
}

}  // namespace login_ws::service

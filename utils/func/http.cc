/*
 * Builds a signed JSON envelope, posts it once and turns the reply's data into sorted JSON text. A
 * failure at any step returns at once with an empty string and an error, so data reaches the
 * caller only after the transport, the status, the parse and, when a sign is present, its check
 * have passed. No state is kept between calls: the bounds arrive in the options, which can be read
 * from the settings.
 */
#include "utils/func/http.h"

#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xhttp/xhttp.h"

namespace func {
namespace {

namespace envelope = tarn::crypto::envelope;
using tarn::Error;
using tarn::NewTextError;

using tarn::xhttp::LogURL;

}  // namespace

WebClientOptions WebClientOptionsFromSettings() {
  WebClientOptions o;
  // The defaults are already in o, so a setting that is not taken over leaves its default in
  // place.
  tarn::etc::ReadInto("etc.webclient", &o);
  return o;
}

std::pair<std::string, Error> PostSigned(const std::string& url, std::string_view payload,
                                         std::string_view message,
                                         const tarn::crypto::Signer* signer,
                                         const WebClientOptions& opts) {
  if (url.empty()) return {std::string(), NewTextError("empty URL")};
  if (!tarn::xhttp::HasHTTPScheme(url)) {
    return {std::string(), NewTextError("invalid URL protocol: " + LogURL(url))};
  }
  if (signer == nullptr) return {std::string(), NewTextError("missing signer")};
  auto [body, err] = envelope::EncodeRequest(message, payload, signer);
  if (err) return {std::string(), err};

  tarn::xhttp::PostRequest req;
  req.url = url;
  req.body = body;
  req.contentType = "application/json";
  req.connectTimeout = opts.connectTimeout;
  req.timeout = opts.timeout;
  req.maxBody = opts.maxBody;
  auto [reply, perr] = tarn::xhttp::Post(req);
  if (perr) return {std::string(), perr};
  // A redirect ends here too: a 302 is reported like a 500.
  if (reply.status != 200) {
    return {std::string(), NewTextError("unexpected status code: " + std::to_string(reply.status))};
  }
  if (reply.body.empty()) return {std::string(), NewTextError("empty response body")};

  envelope::SignedResp resp;
  if (Error e = envelope::ParseResp(reply.body, &resp)) {
    return {std::string(), NewTextError("failed to unmarshal response body as JSON: " + e.Text())};
  }
  // The whole reply would carry the payload: only its outline is logged.
  tarn::log::Infof("respJson={Code:%d Message:%s Data:<%d bytes> Sign:<%d bytes>}", resp.code,
                   resp.message, resp.data ? resp.data->size() : 0, resp.sign.size());
  if (resp.sign.empty()) {
    tarn::log::Warnf("response of %s carries no sign, accepted unverified", LogURL(url));
  } else if (Error e = envelope::VerifyResp(*signer, resp)) {
    // The cause is wrapped rather than flattened to text, so a caller can still test for it with
    // tarn::Is.
    return {std::string(), tarn::errors::NewError("verify response sign failed", e)};
  }
  // This must follow the sign check, which covers the text as received: re-encoding sorts keys and
  // may round numbers.
  auto [data, merr] = tarn::json::MarshalSorted(resp.value);
  if (merr) {
    return {std::string(), NewTextError("failed to marshal response data: " + merr.Text())};
  }
  return {std::move(data), nullptr};
}

}  // namespace func

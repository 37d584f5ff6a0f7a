/*
 * Checks a login token by posting it as a form to a configured URL and turns the JSON reply into
 * an identity or an error. NewLunvikClient reads the settings once and builds the client; after
 * that ValidateLogin works from the client's const state alone. It goes from the local checks
 * through the exchange, the HTTP status and the JSON to the reply's own code and user id, and
 * returns at the first that fails. Validator wraps a shared client as the function the login
 * service calls.
 */
#include "mode/login_ws/service/lunvik/lunvik_client.h"

#include <algorithm>

#include "tarn/encoding/json/json.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xhttp/xhttp.h"

namespace login_ws::service {
namespace {

using tarn::Error;
using tarn::NewTextError;

using tarn::xhttp::LogURL;

constexpr size_t kStatusBodyCut = 256;

}  // namespace

std::string FormEscape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // One input byte becomes at most three (%XX), so the appends stay within this reservation.
  out.reserve(value.size() * 3);
  // Read as unsigned: a byte from 0x80 up could otherwise be negative and index kHex out of
  // bounds; 0xE9 gives kHex[14] and kHex[9], %E9.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

LunvikSettings LunvikSettingsFromEtc() {
  LunvikSettings s;
  tarn::etc::ReadInto("etc.sdk.lunvik", &s);
  return s;
}

LunvikClient::LunvikClient(std::string validateURL, tarn::Duration timeout, int64_t maxBody)
    : validateURL_(std::move(validateURL)),
      timeout_(timeout.count() > 0 ? timeout : LunvikSettings{}.timeout),
      maxBody_(maxBody > 0 ? maxBody : LunvikSettings{}.maxBody) {}

std::pair<LunvikLoginData, Error> LunvikClient::ValidateLogin(const std::string& token) const {
  // These checks need no network; the token comes first, so an empty token is reported as such
  // even with no URL set.
  if (token.empty()) return {{}, NewTextError("lunvik token is empty")};
  if (validateURL_.empty()) return {{}, NewTextError("lunvik validate url is empty")};
  if (!tarn::xhttp::HasHTTPScheme(validateURL_)) {
    return {{}, NewTextError("invalid URL protocol: " + LogURL(validateURL_))};
  }
  const std::string form = "token=" + FormEscape(token);
  tarn::xhttp::PostRequest req;
  req.url = validateURL_;
  req.body = form;
  req.contentType = "application/x-www-form-urlencoded";
  // At least a millisecond: a zero time-out would mean none at all.
  req.timeout = std::max<tarn::Duration>(timeout_, std::chrono::milliseconds(1));
  req.maxBody = maxBody_;
  auto [reply, perr] = tarn::xhttp::Post(req);
  if (perr) return {{}, perr};
  const long status = reply.status;
  if (status < 200 || status > 299) {
    std::string body = reply.body.substr(0, kStatusBodyCut);
    return {{}, NewTextError(tarn::Sprintf("lunvik validate http status %d: %s", status, body))};
  }
  lunvikLoginValidateRes res;
  // Parsed only after a 2xx status, so an HTML error page shows up as its status, not as a JSON
  // error.
  if (Error err = tarn::json::Unmarshal(reply.body, &res)) return {{}, err};
  if (res.code != 0) {
    return {
        {},
        NewTextError(tarn::Sprintf("lunvik validate failed code=%d msg=%s", res.code, res.msg))};
  }
  if (res.data.user_id.empty()) return {{}, NewTextError("lunvik validate missing user_id")};
  LunvikLoginData out;
  out.UserID = std::move(res.data.user_id);
  out.OpenID = std::move(res.data.open_id);
  out.IsWhite = res.data.is_white;
  return {std::move(out), nullptr};
}

LunvikValidate LunvikClient::Validator(std::shared_ptr<const LunvikClient> client) {
  return [client = std::move(client)](const std::string& token) {
    if (!client) {
      return std::pair<LunvikLoginData, Error>({}, NewTextError("lunvik validate url is empty"));
    }
    return client->ValidateLogin(token);
  };
}

std::shared_ptr<LunvikClient> NewLunvikClient() {
  LunvikSettings s = LunvikSettingsFromEtc();
  // A reference into s: its last use has to stay ahead of the move below.
  const std::string& url = s.loginValidateURL;
  if (tarn::mode::IsReleaseMode() && !url.empty() && url.rfind("https://", 0) != 0) {
    tarn::log::Warnf("lunvik validate url is not https, tokens travel in clear: %s", LogURL(url));
  }
  return std::make_shared<LunvikClient>(std::move(s.loginValidateURL), s.timeout, s.maxBody);
}

}  // namespace login_ws::service

#include "mode/login_ws/service/lunvik/lunvik_client.h"

#include <curl/curl.h>

#include "tarn/encoding/json/json.h"
#include "tarn/etc/etc.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace login_ws::service {
namespace {

using tarn::Error;
using tarn::NewTextError;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One easy handle per thread, reset before each call, so a thread's calls reuse connections.
struct Handle {
  CURL* easy = nullptr;
  Handle() {
    static CurlGlobal init;
    easy = curl_easy_init();
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

CURL* ThreadHandle() {
  thread_local Handle h;
  if (h.easy) curl_easy_reset(h.easy);
  return h.easy;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool overflow = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body.size() + len > sink->max) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

std::string LogURL(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

constexpr int64_t kDefaultMaxBody = 1 << 20;
constexpr size_t kStatusBodyCut = 256;

}  // namespace

std::string FormEscape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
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

LunvikClient::LunvikClient(std::string validateURL, tarn::Duration timeout, int64_t maxBody)
    : validateURL_(std::move(validateURL)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(3)),
      maxBody_(maxBody > 0 ? maxBody : kDefaultMaxBody) {}

std::pair<LunvikLoginData, Error> LunvikClient::ValidateLogin(const std::string& token) const {
  if (token.empty()) return {{}, NewTextError("lunvik token is empty")};
  if (validateURL_.empty()) return {{}, NewTextError("lunvik validate url is empty")};
  if (validateURL_.rfind("http://", 0) != 0 && validateURL_.rfind("https://", 0) != 0) {
    return {{}, NewTextError("invalid URL protocol: " + LogURL(validateURL_))};
  }
  CURL* easy = ThreadHandle();
  if (easy == nullptr) {
    return {{}, NewTextError("Post \"" + LogURL(validateURL_) + "\": no HTTP client")};
  }
  const std::string form = "token=" + FormEscape(token);
  Sink sink;
  sink.max = static_cast<size_t>(maxBody_);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
      &curl_slist_free_all);
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());

  curl_easy_setopt(easy, CURLOPT_URL, validateURL_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis > 0 ? millis : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody_));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call: nothing of it may stay pointed to.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    std::string why;
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "response body exceeds " + std::to_string(maxBody_) + " bytes";
    } else {
      why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return {{}, NewTextError("Post \"" + LogURL(validateURL_) + "\": " + why)};
  }
  if (status < 200 || status > 299) {
    std::string body = sink.body.substr(0, kStatusBodyCut);
    return {{}, NewTextError(tarn::Sprintf("lunvik validate http status %d: %s", status, body))};
  }
  lunvikLoginValidateRes res;
  if (Error err = tarn::json::Unmarshal(sink.body, &res)) return {{}, err};
  if (res.code != 0) {
    return {{}, NewTextError(tarn::Sprintf("lunvik validate failed code=%d msg=%s", res.code,
                                           res.msg))};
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
  std::string url = tarn::etc::Get("etc.sdk.lunvik.loginValidateURL").String();
  tarn::Duration timeout =
      tarn::etc::Get("etc.sdk.lunvik.timeout", tarn::Dyn::Text("3s")).Duration();
  double maxBody = tarn::etc::Get("etc.sdk.lunvik.maxBody").B();
  if (tarn::mode::IsReleaseMode() && !url.empty() && url.rfind("https://", 0) != 0) {
    tarn::log::Warnf("lunvik validate url is not https, tokens travel in clear: %s",
                     LogURL(url));
  }
  return std::make_shared<LunvikClient>(std::move(url), timeout,
                                        maxBody >= 1 ? static_cast<int64_t>(maxBody)
                                                     : kDefaultMaxBody);
}

}  // namespace login_ws::service

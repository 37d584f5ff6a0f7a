#include "utils/func/http.h"

#include <curl/curl.h>

#include <memory>

#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"
#include "tarn/log/log.h"

namespace func {
namespace {

namespace envelope = tarn::crypto::envelope;
using tarn::Error;
using tarn::NewTextError;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One easy handle per thread, reset before each call: its connection cache lets calls from the
// same thread reuse connections. Freed when the thread ends.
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
    return 0;  // ends the transfer
  }
  sink->body.append(data, len);
  return len;
}

long Millis(tarn::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The address for log lines: no query, which may carry credentials.
std::string LogURL(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

WebClientOptions WebClientOptionsFromSettings() {
  WebClientOptions o;
  tarn::Duration connect = tarn::etc::Get("etc.webclient.connectTimeout").Duration();
  tarn::Duration whole = tarn::etc::Get("etc.webclient.timeout").Duration();
  double maxBody = tarn::etc::Get("etc.webclient.maxBody").B();
  if (connect.count() > 0) o.connectTimeout = connect;
  if (whole.count() > 0) o.timeout = whole;
  if (maxBody >= 1) o.maxBody = static_cast<int64_t>(maxBody);
  return o;
}

std::pair<std::string, Error> PostSigned(const std::string& url, std::string_view payload,
                                         std::string_view message,
                                         const tarn::crypto::Signer* signer,
                                         const WebClientOptions& opts) {
  if (url.empty()) return {std::string(), NewTextError("empty URL")};
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return {std::string(), NewTextError("invalid URL protocol: " + url)};
  }
  if (signer == nullptr) return {std::string(), NewTextError("missing signer")};
  auto [body, err] = envelope::EncodeRequest(message, payload, signer);
  if (err) return {std::string(), err};

  CURL* easy = ThreadHandle();
  if (easy == nullptr) {
    return {std::string(), NewTextError("Post \"" + LogURL(url) + "\": no HTTP client")};
  }
  Sink sink;
  sink.max = static_cast<size_t>(opts.maxBody);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                       &curl_slist_free_all);
  headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  // No "100-continue" round trip before larger bodies.
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connectTimeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(opts.timeout));
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBody));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle is kept for the next call: nothing of this call may stay pointed to.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    std::string why;
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "response body exceeds " + std::to_string(opts.maxBody) + " bytes";
    } else {
      why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return {std::string(), NewTextError("Post \"" + LogURL(url) + "\": " + why)};
  }
  if (status != 200) {
    return {std::string(), NewTextError("unexpected status code: " + std::to_string(status))};
  }
  if (sink.body.empty()) return {std::string(), NewTextError("empty response body")};

  envelope::SignedResp resp;
  if (Error e = envelope::ParseResp(sink.body, &resp)) {
    return {std::string(),
            NewTextError("failed to unmarshal response body as JSON: " + e.Text())};
  }
  // The whole reply would carry the payload: only its outline is logged.
  tarn::log::Infof("respJson={Code:%d Message:%s Data:<%d bytes> Sign:<%d bytes>}", resp.code,
                   resp.message, resp.data ? resp.data->size() : 0, resp.sign.size());
  if (resp.sign.empty()) {
    tarn::log::Warnf("response of %s carries no sign, accepted unverified", LogURL(url));
  } else if (Error e = envelope::VerifyResp(*signer, resp)) {
    return {std::string(), tarn::errors::NewError("verify response sign failed", e)};
  }
  auto [data, merr] = tarn::json::MarshalSorted(resp.value);
  if (merr) {
    return {std::string(), NewTextError("failed to marshal response data: " + merr.Text())};
  }
  return {std::move(data), nullptr};
}

}  // namespace func

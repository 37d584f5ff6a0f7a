/*
 * Sends one blocking POST through libcurl and returns either the reply or an error text. Post
 * takes the calling thread's handle, sets its options from the request, and has libcurl pass the
 * reply in pieces to Collect, which gathers them in a Sink on Post's stack. Before returning it
 * takes this call's pointers off the handle again, because the handle outlives the locals they
 * point to.
 */
#include "tarn/utils/xhttp/xhttp.h"

#include <curl/curl.h>

#include <memory>

namespace tarn::xhttp {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One easy handle per thread, reset before each call: its connection cache lets calls from the
// same thread reuse connections. Freed when the thread ends.
struct Handle {
  CURL* easy = nullptr;
  Handle() {
    // Built once, by the first thread to get here, so libcurl's global setup is done before any
    // handle is created.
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
  // Checked before appending, so body never grows past max: with max 1024 and 1000 bytes held, 24
  // more fit and 25 end the transfer. libcurl reports that as a plain write error, so overflow is
  // what tells Post the real cause.
  if (sink->body.size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, len);
  return len;
}

long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool HasHTTPScheme(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// Without ? or #, find_first_of gives npos and substr keeps the whole address.
std::string LogURL(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::pair<PostReply, Error> Post(const PostRequest& req) {
  CURL* easy = ThreadHandle();
  if (easy == nullptr) {
    return {{}, NewTextError("Post \"" + LogURL(req.url) + "\": no HTTP client")};
  }
  Sink sink;
  sink.max = static_cast<size_t>(req.maxBody);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string contentType = "Content-Type: " + req.contentType;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, contentType.c_str()), &curl_slist_free_all);
  // No "100-continue" round trip before larger bodies.
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connectTimeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
  // Refuses a reply whose announced length is over the cap; Collect catches one that announces
  // none.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the bytes must stay valid until the transfer
  // ends. The view need not end in a NUL, hence the explicit size.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(easy);
  PostReply reply;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle is kept for the next call: nothing of this call may stay pointed to.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    std::string why;
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "response body exceeds " + std::to_string(req.maxBody) + " bytes";
    } else {
      // errbuf stays empty when libcurl has no detail to give, and the generic text for rc stands
      // in.
      why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return {{}, NewTextError("Post \"" + LogURL(req.url) + "\": " + why)};
  }
  reply.body = std::move(sink.body);
  return {std::move(reply), nullptr};
}

}  // namespace tarn::xhttp

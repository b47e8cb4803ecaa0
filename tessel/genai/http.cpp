#include "tessel/genai/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tessel/model_tree/call_stop.h"


namespace tessel::genai {

namespace {

// libcurl is opened at the first request, not linked: its tree of libraries would cost every run
// of the command (most never send one) milliseconds of dynamic loading at start-up.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

template <class F>
void bind_symbol(void* library, const char* name, F& slot) {
  void* symbol = dlsym(library, name);
  if (!symbol) throw RuntimeError(std::string("libcurl could not be loaded: no ") + name);
  slot = reinterpret_cast<F>(symbol);
}

const CurlLibrary& curl_library() {
  static std::once_flag once;
  static CurlLibrary lib;
  std::call_once(once, [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      throw RuntimeError(std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4"));
    }
    CurlLibrary l{};
    bind_symbol(library, "curl_global_init", l.global_init);
    bind_symbol(library, "curl_easy_init", l.easy_init);
    bind_symbol(library, "curl_easy_cleanup", l.easy_cleanup);
    bind_symbol(library, "curl_easy_setopt", l.easy_setopt);
    bind_symbol(library, "curl_easy_perform", l.easy_perform);
    bind_symbol(library, "curl_easy_getinfo", l.easy_getinfo);
    bind_symbol(library, "curl_easy_strerror", l.easy_strerror);
    bind_symbol(library, "curl_slist_append", l.slist_append);
    bind_symbol(library, "curl_slist_free_all", l.slist_free_all);
    if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("libcurl could not be initialised");
    lib = l;
  });
  return lib;
}

struct Sink {
  std::string body;
  bool too_large = false;
};

// A stopped call (a cancel, a client gone) ends its request: libcurl asks about once a second
// while it waits and at every piece of data.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return call_stop_requested() ? 1 : 0; }

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Loopback never goes through a proxy, whatever the environment says; the user's own list stays.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

std::string seconds_text(double s) {
  std::string t = std::to_string(s);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

double llm_timeout_seconds() {
  const char* v = std::getenv("TESSEL_LLM_TIMEOUT");
  if (!v || !*v) return 300;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(s) || s <= 0)
    throw ValueError("TESSEL_LLM_TIMEOUT must be a positive number of seconds, not " + std::string(v));
  return s;
}

HttpResponse http_send(const HttpRequest& request) {
  const CurlLibrary& c = curl_library();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(c.easy_init(), c.easy_cleanup);
  if (!curl) throw LLMServiceError(request.service + " request could not be prepared (libcurl)");
  CURL* h = curl.get();

  struct curl_slist* list = nullptr;
  for (const std::string& header : request.headers) list = c.slist_append(list, header.c_str());
  // No "Expect: 100-continue" round trip before a large body.
  list = c.slist_append(list, "Expect:");
  std::unique_ptr<struct curl_slist, void (*)(struct curl_slist*)> headers(list, c.slist_free_all);

  Sink sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const long total_ms = static_cast<long>(std::ceil(request.timeout_seconds * 1000));
  const std::string no_proxy = no_proxy_list();
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(total_ms, 10000L));
  c.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  throw_if_call_stopped();
  const CURLcode rc = c.easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw_if_call_stopped();
  const std::string where = request.service + " request to " + request.url;
  if (sink.too_large)
    throw LLMServiceError(where + " failed: the reply exceeds " + std::to_string(kMaxReplyBytes >> 20) + " MiB");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw LLMServiceError(where + " failed: no answer within " + seconds_text(request.timeout_seconds) + " seconds");
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : c.easy_strerror(rc);
    throw LLMServiceError(where + " failed: " + detail);
  }
  HttpResponse response;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace tessel::genai

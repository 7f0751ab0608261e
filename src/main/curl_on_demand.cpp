// libcurl, loaded when the first request is made instead of before main. Linked against directly,
// libcurl and the thirty libraries under it (TLS, Kerberos, LDAP, SSH, ...) were mapped and
// relocated before the first line ran, and their symbols then lengthened every look-up the GL
// driver makes while the window is created: a third of the time to the first frame. The launcher
// calls the functions below as it would call libcurl's; each forwards to the library opened on
// first use, without its symbols joining the global scope. When it cannot be opened, every request
// fails as one that could not start.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

using VoidFunction = void (*)();

struct CurlFunctions {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  void (*free)(void*) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

CurlFunctions open_library() {
  CurlFunctions f;
  void* library = dlopen(LAUNCHER_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return f;
  const bool complete =
      bind(library, "curl_global_init", f.global_init) && bind(library, "curl_easy_init", f.easy_init) &&
      bind(library, "curl_easy_setopt", f.easy_setopt) && bind(library, "curl_easy_perform", f.easy_perform) &&
      bind(library, "curl_easy_getinfo", f.easy_getinfo) && bind(library, "curl_easy_cleanup", f.easy_cleanup) &&
      bind(library, "curl_easy_strerror", f.easy_strerror) && bind(library, "curl_slist_append", f.slist_append) &&
      bind(library, "curl_slist_free_all", f.slist_free_all) && bind(library, "curl_free", f.free) &&
      bind(library, "curl_share_init", f.share_init) && bind(library, "curl_share_setopt", f.share_setopt) &&
      bind(library, "curl_share_cleanup", f.share_cleanup) && bind(library, "curl_url", f.url) &&
      bind(library, "curl_url_set", f.url_set) && bind(library, "curl_url_get", f.url_get) &&
      bind(library, "curl_url_cleanup", f.url_cleanup);
  // A library without one of them is not the one built against; none of it is used. It stays
  // loaded: its own constructors have run.
  if (!complete) return CurlFunctions{};
  return f;
}

// Opened once, by whichever thread asks first; the others wait for it.
const CurlFunctions& curl() {
  static const CurlFunctions functions = open_library();
  return functions;
}

// Handles exist only when the library was opened, so a call on one finds it loaded.
bool loaded() { return curl().global_init != nullptr; }

constexpr const char* NOT_LOADED = "libcurl could not be loaded";

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return loaded() ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return loaded() ? curl().easy_init() : nullptr; }

// The value is read as libcurl reads it: its type follows from the option's number.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl().easy_setopt(handle, option, va_arg(arguments, VoidFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = curl().easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) { return loaded() ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode result = curl().easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

void curl_easy_cleanup(CURL* handle) {
  if (loaded()) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) { return loaded() ? curl().easy_strerror(code) : NOT_LOADED; }

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return loaded() ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (loaded()) curl().slist_free_all(list);
}

void curl_free(void* p) {
  if (loaded()) curl().free(p);
}

CURLSH* curl_share_init() { return loaded() ? curl().share_init() : nullptr; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!loaded()) return CURLSHE_INVALID;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = curl().share_setopt(share, option, va_arg(arguments, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = curl().share_setopt(share, option, va_arg(arguments, VoidFunction));
      break;
    default:
      result = curl().share_setopt(share, option, va_arg(arguments, void*));
      break;
  }
  va_end(arguments);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return loaded() ? curl().share_cleanup(share) : CURLSHE_INVALID; }

CURLU* curl_url() { return loaded() ? curl().url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return loaded() ? curl().url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return loaded() ? curl().url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* url) {
  if (loaded()) curl().url_cleanup(url);
}

}  // extern "C"

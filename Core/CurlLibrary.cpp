/*
 * Loads libcurl with dlopen and fills a TCurlLibrary by looking up each function by name. Curl()
 * does this once per process. A fast path reads an atomic pointer with acquire ordering. On a miss
 * it takes a mutex, checks again, loads the table, runs curl_global_init and publishes the table
 * with release ordering. If any step throws, the pointer stays null, so the next call tries again.
 */
#include "Core/CurlLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Common/SysUtils.h"

// The name Core/CMakeLists.txt found for the linked library.
#ifndef TRV_CURL_LIBRARY
#define TRV_CURL_LIBRARY "libcurl.so.4"
#endif

const char *const CurlLibraryName = TRV_CURL_LIBRARY;

namespace {

// The text of the last dynamic-linker error, or a stand-in.
std::string LinkerError() {
  const char *Text = dlerror();
  return Text ? Text : "unknown error";
}

template <class F> void Resolve(void *Library, const char *Name, const char *Symbol, F &Function) {
  // Clears any earlier error so that LinkerError reports this lookup's failure alone.
  dlerror();
  void *Address = dlsym(Library, Symbol);
  if (!Address)
    throw Exception(Format("The HTTP client library %s has no function %s: %s", Name, Symbol,
                           LinkerError().c_str()));
  Function = reinterpret_cast<F>(Address);
}

} // namespace

TCurlLibrary LoadCurlLibrary(const char *Name) {
  // RTLD_NOW binds every symbol at load, so a missing dependency fails here and not in the middle
  // of a transfer. RTLD_LOCAL keeps the library's symbols out of later lookups elsewhere.
  void *Library = dlopen(Name, RTLD_NOW | RTLD_LOCAL);
  if (!Library)
    throw Exception(
        Format("Cannot load the HTTP client library %s: %s", Name, LinkerError().c_str()));
  TCurlLibrary L{};
  try {
    Resolve(Library, Name, "curl_global_init", L.GlobalInit);
    Resolve(Library, Name, "curl_easy_init", L.EasyInit);
    Resolve(Library, Name, "curl_easy_cleanup", L.EasyCleanup);
    Resolve(Library, Name, "curl_easy_setopt", L.EasySetopt);
    Resolve(Library, Name, "curl_easy_getinfo", L.EasyGetinfo);
    Resolve(Library, Name, "curl_easy_perform", L.EasyPerform);
    Resolve(Library, Name, "curl_easy_strerror", L.EasyStrerror);
    Resolve(Library, Name, "curl_slist_append", L.SlistAppend);
    Resolve(Library, Name, "curl_slist_free_all", L.SlistFreeAll);
    Resolve(Library, Name, "curl_multi_init", L.MultiInit);
    Resolve(Library, Name, "curl_multi_cleanup", L.MultiCleanup);
    Resolve(Library, Name, "curl_multi_add_handle", L.MultiAddHandle);
    Resolve(Library, Name, "curl_multi_remove_handle", L.MultiRemoveHandle);
    Resolve(Library, Name, "curl_multi_perform", L.MultiPerform);
    Resolve(Library, Name, "curl_multi_poll", L.MultiPoll);
    Resolve(Library, Name, "curl_multi_info_read", L.MultiInfoRead);
    Resolve(Library, Name, "curl_multi_strerror", L.MultiStrerror);
  } catch (...) {
    dlclose(Library);
    throw;
  }
  return L;
}

const TCurlLibrary &Curl() {
  static std::atomic<const TCurlLibrary *> Ready{nullptr};
  if (const TCurlLibrary *Table = Ready.load(std::memory_order_acquire))
    return *Table;
  static std::mutex Lock;
  static TCurlLibrary Loaded;
  std::lock_guard<std::mutex> Guard(Lock);
  // Another thread may have loaded the table while this one waited for Lock.
  if (!Ready.load(std::memory_order_relaxed)) {
    Loaded = LoadCurlLibrary(CurlLibraryName);
    // Once per process, before the first handle; never undone (the library
    // stays loaded until the transfer process ends).
    if (Loaded.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Exception(Format("Cannot initialize the HTTP client library %s", CurlLibraryName));
    // Pairs with the acquire load above: a thread that sees the pointer also sees every field of
    // Loaded filled in.
    Ready.store(&Loaded, std::memory_order_release);
  }
  return Loaded;
}

#pragma once
// libcurl, loaded when a transfer first needs it. Transfers run in transfer
// processes of their own (Core/TransferProcess.h), so the library and those
// it brings in (the TLS stack libssh2 links, Kerberos, LDAP with SASL, RTMP,
// SSH) never enter the service, which idles for most of its life. Its
// headers give the types and constants; its functions come from this table.
// Once loaded the library stays until its process ends.

#include <curl/curl.h>

struct TCurlLibrary {
  decltype(&::curl_global_init) GlobalInit;
  decltype(&::curl_easy_init) EasyInit;
  decltype(&::curl_easy_cleanup) EasyCleanup;
  decltype(&::curl_easy_setopt) EasySetopt;
  decltype(&::curl_easy_getinfo) EasyGetinfo;
  decltype(&::curl_easy_perform) EasyPerform;
  decltype(&::curl_easy_strerror) EasyStrerror;
  decltype(&::curl_slist_append) SlistAppend;
  decltype(&::curl_slist_free_all) SlistFreeAll;
  decltype(&::curl_multi_init) MultiInit;
  decltype(&::curl_multi_cleanup) MultiCleanup;
  decltype(&::curl_multi_add_handle) MultiAddHandle;
  decltype(&::curl_multi_remove_handle) MultiRemoveHandle;
  decltype(&::curl_multi_perform) MultiPerform;
  decltype(&::curl_multi_poll) MultiPoll;
  decltype(&::curl_multi_info_read) MultiInfoRead;
  decltype(&::curl_multi_strerror) MultiStrerror;
};

// The file name (soname) of the libcurl the service loads, chosen when the
// build is configured (Core/CMakeLists.txt): the one the headers belong to,
// or on x86 (32-bit) the OpenSSL libcurl of the same release.
extern const char *const CurlLibraryName;

// The library's functions: on the first call the library is loaded and set
// up (curl_global_init), from any thread. Raises Exception, naming the
// library and the reason, when it cannot be loaded; a later call tries
// again.
const TCurlLibrary &Curl();

// Loads the library Name and resolves the table from it, without setting it
// up; raises Exception as Curl() does. The library stays loaded.
TCurlLibrary LoadCurlLibrary(const char *Name);

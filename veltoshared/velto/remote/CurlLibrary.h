#pragma once
// libcurl's functions, taken from the library loaded at run time.
//
// The program does not link libcurl: the library and the ones it brings (its TLS, Kerberos, LDAP and
// SSH back ends) would be loaded into every agent, although only an agent with a manager makes a
// request. The remote client loads it through get() when it makes its first request; each function
// it calls is one entry of this table, typed as libcurl's header declares it (the variadic option
// and information calls keep their variadic type, so every argument travels as in a direct call).
//
// Owner and thread: one table per library name for the life of the process (never unloaded), made
// under a lock by the first caller; any thread may call get() and the entries.
#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace Curl {

// The library the remote client loads: Debian's libcurl4 (OpenSSL flavour) of the build's headers.
constexpr char kLibraryName[] = "libcurl.so.4";

// A library or function that could not be loaded; the text names it.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Library {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_duphandle) easy_duphandle = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;

    // The table of that library, loaded and resolved at the first call for the name. When the library
    // or one of the functions is missing, the first call logs one ERROR naming it; that call and every
    // later one for the name throw LoadError with the same text (it is not tried again).
    static const Library& get(const std::string& name = kLibraryName);
    // The table of the library the client loads when that has been loaded; null otherwise.
    static const Library* loaded();
};

}  // namespace Curl

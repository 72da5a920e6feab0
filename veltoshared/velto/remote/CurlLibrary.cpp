/*
 * Loads a libcurl by name at run time and keeps the outcome for good. get() takes the lock, looks
 * the name up and, the first time, has open() load the module and fill one table entry per
 * function through resolve(). Success and failure are both stored in the same map, so later calls
 * for a name answer from there.
 */
#include "velto/remote/CurlLibrary.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "velto/base/Log.h"
#include "velto/platform/core/WinErrors.h"
#include "velto/platform/host/WinModule.h"

namespace Curl {

namespace {

Velto::log::Logger lg("Remote");

// A load done once: the table, or the reason there is none.
struct Loaded {
    std::unique_ptr<Library> library;
    std::string failure;
};

std::mutex loadMutex;
// Entries are never erased and each table sits behind its own pointer, so references handed out by
// get() stay valid while other names are added.
std::map<std::string, Loaded> loads;
const Library* defaultLibrary = nullptr;

// With a known text the result reads "text (error 126)", without one "(error 126)".
std::string errorText(Velto::Platform::DWORD code)
{
    const char* text = Velto::Platform::windowsErrorText(code);
    return (text != nullptr ? std::string(text) + " " : std::string()) + "(error " + std::to_string(code) + ")";
}

template <typename Function>
void resolve(Velto::Platform::HMODULE module, const std::string& libraryName, const char* name, Function& entry)
{
    const Velto::Platform::FARPROC address = Velto::Platform::GetProcAddress(module, name);
    if (address == nullptr) {
        throw std::runtime_error("libcurl function " + std::string(name) + " is missing in " + libraryName + ": " +
                                 errorText(Velto::Platform::GetLastError()));
    }
    // The cast is unchecked: name and field must belong together, since a mismatched pair would
    // compile and go wrong at the call.
    entry = reinterpret_cast<Function>(address);
}

std::unique_ptr<Library> open(const std::string& name)
{
    // The module stays loaded for the life of the process: the table points into it.
    const Velto::Platform::HMODULE module = Velto::Platform::LoadLibraryA(name.c_str());
    if (module == nullptr) {
        throw std::runtime_error("libcurl could not be loaded (" + name + "): " +
                                 errorText(Velto::Platform::GetLastError()));
    }
    // A missing function ends this with an exception and drops the half-filled table. A new field
    // in Library needs its own line here, or it stays null.
    auto library = std::make_unique<Library>();
    resolve(module, name, "curl_global_init", library->global_init);
    resolve(module, name, "curl_global_cleanup", library->global_cleanup);
    resolve(module, name, "curl_easy_init", library->easy_init);
    resolve(module, name, "curl_easy_cleanup", library->easy_cleanup);
    resolve(module, name, "curl_easy_duphandle", library->easy_duphandle);
    resolve(module, name, "curl_easy_setopt", library->easy_setopt);
    resolve(module, name, "curl_easy_getinfo", library->easy_getinfo);
    resolve(module, name, "curl_easy_strerror", library->easy_strerror);
    resolve(module, name, "curl_slist_append", library->slist_append);
    resolve(module, name, "curl_slist_free_all", library->slist_free_all);
    resolve(module, name, "curl_multi_init", library->multi_init);
    resolve(module, name, "curl_multi_cleanup", library->multi_cleanup);
    resolve(module, name, "curl_multi_setopt", library->multi_setopt);
    resolve(module, name, "curl_multi_add_handle", library->multi_add_handle);
    resolve(module, name, "curl_multi_remove_handle", library->multi_remove_handle);
    resolve(module, name, "curl_multi_socket_action", library->multi_socket_action);
    resolve(module, name, "curl_multi_info_read", library->multi_info_read);
    return library;
}

}  // namespace

const Library& Library::get(const std::string& name)
{
    // The lock is held during the load too, so a second caller waits for the outcome instead of
    // loading again.
    std::lock_guard<std::mutex> hold(loadMutex);
    auto found = loads.find(name);
    if (found == loads.end()) {
        Loaded load;
        try {
            load.library = open(name);
        } catch (const std::exception& e) {
            load.failure = std::string(e.what()) + "; the remote-management client makes no requests";
            VELTO_LOG(lg, ERROR) << load.failure;
        }
        found = loads.emplace(name, std::move(load)).first;
        // Only the default name sets this, so a load under another name leaves loaded() as it was.
        if (name == kLibraryName && found->second.library) {
            defaultLibrary = found->second.library.get();
        }
    }
    if (!found->second.library) {
        throw LoadError(found->second.failure);
    }
    return *found->second.library;
}

const Library* Library::loaded()
{
    std::lock_guard<std::mutex> hold(loadMutex);
    return defaultLibrary;
}

}  // namespace Curl

#pragma once
// What the manager client has said once and must not say again, kept across its restarts: the
// releases it refused (whether the manager took the report, and when an offer of each may be taken
// up again) and the master configurations whose refused settings it named in the log. A restart of
// the services makes a new client; this outlives it, so that a manager that offers the same release
// after every restart, or two releases in turn, is told once for each.
//
// Both lists are small and bounded: when one is full, the entry used longest ago makes room.
//
// Owner: the product's service, for the process's life (shared with every client it makes through
// `Velto::RemoteOptions`). Thread: the running client's; clients follow one another, and the mutex
// orders one client's writes before the next one's reads.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace Velto {

class RemoteMemory {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The most releases, and the most master configurations, remembered.
    static constexpr std::size_t kMaxReleases = 8;
    static constexpr std::size_t kMaxConfigurations = 16;

    // The release was refused again; an offer of it is not taken up before retryAfter.
    void refused(const std::string& release, TimePoint retryAfter);
    // The manager took the report of the release's refusal: it is not reported again.
    void reported(const std::string& release);
    bool wasReported(const std::string& release) const;
    // Whether an offer of the release at now waits for the retry of its refusal.
    bool waitsForRetry(const std::string& release, TimePoint now) const;

    // True the first time the master configuration (its ID and version) is named here: its refused
    // settings are to be named in the log, this time only.
    bool firstNaming(const std::string& configuration);

private:
    struct Release {
        std::string version;
        bool reported = false;
        TimePoint retryAfter{};
    };

    // The entry of the release, made (and the oldest let go when full) if there is none; the entry
    // used last goes to the back.
    Release& entry(const std::string& release);
    const Release* find(const std::string& release) const;

    mutable std::mutex _mutex;
    std::deque<Release> _releases;
    std::deque<std::string> _named;
};

}  // namespace Velto

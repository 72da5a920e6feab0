#pragma once
// A process that deletes a file the moment another opens it, as a cleanup job racing the agent would:
// every regular file of a directory whose name ends with a suffix is unlinked when any process opens
// it, before that open completes. The opener gets the file as it was (the open goes on with the file
// the name led to), and any later open of the name finds nothing. Built on fanotify's permission
// events, which hold each open until they are answered, so the timing is the test's, not the
// scheduler's: it needs the privilege to use them (the tests run as root).
//
// Owned by the test; its thread answers the opens until it is destroyed.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace OrvaneTest {

class DeletedOnOpen {
public:
    // Starts deleting in directory; started() tells whether fanotify could be used, error() why not.
    DeletedOnOpen(const std::string& directory, const std::string& suffix);
    ~DeletedOnOpen();
    DeletedOnOpen(const DeletedOnOpen&) = delete;
    DeletedOnOpen& operator=(const DeletedOnOpen&) = delete;

    bool started() const { return _started; }
    const std::string& error() const { return _error; }
    // How many files it deleted so far.
    std::size_t deleted() const { return _deleted.load(); }

private:
    void run();

    std::string _suffix;
    int _descriptor = -1;
    bool _started = false;
    std::string _error;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _deleted{0};
    std::thread _thread;
};

}  // namespace OrvaneTest

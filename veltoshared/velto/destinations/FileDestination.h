#pragma once
// Appends rendered events to a local file whose name carries the current date, starts a new file
// when the date changes and splits a day's file into numbered pieces at the size limit.
//
// For the configured path D/S.E the day's file is D/S_YYYYMMDD.E and its pieces D/S_YYYYMMDD_N.E
// (N = 1, 2, ...). A piece is made by renaming the day's file, so piece 1 holds the oldest data and
// the unnumbered file the newest; an existing piece is never replaced (the next free number is
// taken). Files are created 0600 and never reached through a symbolic link.
//
// Every event is written to the file before `send` completes, so a reader of the file sees every
// event the destination reported as taken. A failed open or write is retried by the one-second
// timer (the timings' state step), never in a loop; a failing open is logged once until it succeeds.
//
// Created by the destination manager, driven by the output's worker; runs on the manager's thread.
// The console's threads call only the readers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "velto/destinations/Destination.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/platform/files/PrivateFile.h"

namespace Velto {

class FileDestination : public Destination {
public:
    enum State : std::int32_t {
        Initial = 0,
        Opening = 1,
        Opened = 2,
        OpenFailed = 3,
        TimedRotation = 4,
        SizeRotation = 5,
        Writing = 6,
        WriteFailed = 7,
        Closed = 8,
    };

    ~FileDestination() override;

    bool isAvailable() const override;
    std::string statusString() const override;
    std::string name() const override;
    std::string statusHtml() const override;
    void send(const std::string& text, Completion completion) override;
    void close() override;

    State state() const { return _state.load(); }
    int lastError() const { return _lastError; }
    std::string currentPath() const;

    // "Opened", "Open Failed", ...; empty for a value outside the enumeration.
    static const char* stateText(State state);

protected:
    friend class Destination;
    FileDestination(boost::asio::io_context& ioContext, const FileTarget& target,
                    DestinationTimings timings = DestinationTimings(), Clock clock = Clock::system());

    void begin() override;

private:
    void initialisePeriodId();
    void open(const boost::system::error_code& ec);
    void doOpen();
    void rotate();
    bool isNewPeriod();
    std::string dateString() const;
    std::uint32_t dateOf(std::chrono::system_clock::time_point time) const;
    std::string nextPieceNumber();
    std::string buildPath(const std::string& path, const std::string& suffix) const;
    std::uint64_t fileSize(const std::string& path) const;
    void armRetry();
    void setCurrentPath(const std::string& path);

    std::atomic<State> _state{Initial};
    boost::asio::strand<boost::asio::io_context::executor_type> _strand;
    Platform::OwnedFile _file;
    const std::string _configuredPath;
    mutable std::mutex _pathMutex;  // currentPath is read by the console's threads
    std::string _currentPath;
    int _lastError = 0;
    // Set from a failed open until the next open succeeds: one WARNING for the whole episode (the
    // open is retried every second), and one more only when the reason changes.
    bool _openFailing = false;
    const bool _datedNames;
    const bool _useUTC;
    const std::uint64_t _sizeLimit;
    // Dates the files (its wall time) and the statistics; tests cross midnight at once.
    Clock _clock;
    std::chrono::system_clock::time_point _periodStart;
    std::int32_t _periodId = 0;
    boost::asio::steady_timer _retryTimer;
};

}  // namespace Velto

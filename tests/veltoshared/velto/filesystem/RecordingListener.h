#pragma once
// A file-system listener that writes down every callback as one line ("added <path>",
// "removed <path>", "modified <path>", "error <path>", "begin", "end"), paths relative to a root, and
// lets a test wait for a number of scan ends. Any thread may call it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "velto/base/common.h"
#include "velto/filesystem/FileSystemListener.h"

namespace OrvaneTest {

class RecordingListener : public Velto::FileSystemListener {
public:
    explicit RecordingListener(std::string root = std::string()) : _root(std::move(root)) {}

    void onScanBegin(Velto::FileSystemObserver&) override { note("begin"); }
    void onScanEnd(Velto::FileSystemObserver&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back("end");
        ++_scans;
        _changed.notify_all();
    }
    void onFileAdded(const Velto::FileStatus& status) override { note("added " + relative(status.path)); }
    void onFileRemoved(const Velto::FileStatus& status) override { note("removed " + relative(status.path)); }
    void onFileModified(const Velto::FileStatus&, const Velto::FileStatus& now) override
    {
        note("modified " + relative(now.path));
    }
    void onError(const std::u16string& path, const std::error_code&) override { note("error " + relative(path)); }

    // The lines since the last take, without "begin".
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> lines;
        for (const auto& line : _lines) {
            if (line != "begin") {
                lines.push_back(line);
            }
        }
        _lines.clear();
        return lines;
    }
    int scans()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _scans;
    }
    // Waits until at least count scans have ended (false after a generous limit: the test then fails).
    bool waitForScans(int count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _scans >= count; });
    }

private:
    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line);
    }
    std::string relative(const std::u16string& path) const
    {
        const std::string text = Velto::utf16ToUtf8(path);
        if (!_root.empty() && text.compare(0, _root.size(), _root) == 0) {
            return text.size() == _root.size() ? "." : text.substr(_root.size() + 1);
        }
        return text;
    }

    std::string _root;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    int _scans = 0;
};

}  // namespace OrvaneTest

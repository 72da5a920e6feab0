#pragma once
// Keeps the directories of the observed trees watched: each observer's own directory, always, and
// every directory below it that its scans and looks listed, added to the directory watch when it comes
// and removed when it goes. A change costs what it is, never the tree: the observer hands over the
// directories that came and went since, only those are added or removed, and a directory newly watched
// is looked at on its own by its observer, so that what was made in it between the listing that found
// it and its watch is found now. An observer's own directory that is not there is tried again at every
// follow and scanned whole once it is back, for that observer alone: a tree that lists it below its own
// looks at it on its own, as at any directory newly watched. Directories that found no room (or failed
// otherwise) are tried again every RETRY_EVERY. Those that cannot be watched are said in one WARNING
// per reason with how many, and once more when every directory is watched again.
//
// Owned by the log driver, beside the directory watch it is given (which outlives it); both are used
// by the driver's thread alone (and by its start, before that thread runs).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace Velto {

class FileSystemObserver;

namespace Platform {
class DirectoryWatch;
}

class TreeWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit TreeWatch(Platform::DirectoryWatch& watch);
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // What one follow did.
    struct Followed {
        // A tree was taken up or let go, or a directory was watched again after it went or found no
        // room: the files whose opens matter are to be told whole.
        bool treesChanged = false;
        // An observer was scanned whole (its own directory is back): any file may have come.
        bool scanned = false;
        // The entries the looks at newly watched directories reported (added, modified or removed).
        std::vector<std::u16string> found;
        // The directories below the observers' own that are newly watched (UTF-8).
        std::vector<std::string> watched;
    };
    // Follows the trees of these observers (those followed before and not given now are let go) and
    // brings the directory watch up to date with them. With the same observers, none of whose
    // directories changed, and nothing waiting to be watched or said, it costs a look at each
    // observer's version and nothing more.
    Followed follow(const std::vector<std::shared_ptr<FileSystemObserver>>& observers, TimePoint now);

    // Notifications were lost: every directory followed is looked at again at the next follow.
    void lookAgainAtAll() { _everyDirectory = true; }
    // These watched directories went themselves (the watch let them go): the next follow watches
    // again those still followed that are there again; an observer's own directory that is not is
    // looked for until it is back.
    void went(const std::set<std::string>& directories, TimePoint now);
    // Whether an observer's own directory went a short while ago (MISSING_LATELY) and is not back.
    bool missingLately(TimePoint now) const;

    // The observer's own directory (UTF-8, as the watch was given it); empty when its tree is not
    // followed.
    std::string baseOf(const std::shared_ptr<FileSystemObserver>& observer) const;
    // Whether the observer's tree lists the directory, or any of directories (UTF-8 paths).
    bool lists(const std::shared_ptr<FileSystemObserver>& observer, const std::string& directory) const;
    bool listsAny(const std::shared_ptr<FileSystemObserver>& observer, const std::set<std::string>& directories) const;

    static constexpr std::chrono::seconds RETRY_EVERY{5};
    static constexpr std::chrono::seconds MISSING_LATELY{10};

private:
    struct Tree {
        std::uint64_t version = 0;
        std::string base;
        std::set<std::string> directories;
    };
    using Observer = std::shared_ptr<FileSystemObserver>;

    // Whether a follow with these observers has nothing to do (see follow).
    bool settled(const std::vector<Observer>& observers, TimePoint now) const;
    // Takes what came and went of the observer's directories since the last follow.
    void update(const Observer& observer, Tree& tree);
    // A directory a tree listed now is watched unless it is already; one no tree lists any more is
    // let go.
    void want(const std::string& directory);
    void release(const std::string& directory);
    // The observers whose trees list the directory (a directory two sources list is one watch).
    std::vector<Observer> listing(const std::string& directory) const;
    // Whether the directory is an observer's own.
    bool isBase(const std::string& directory) const;
    // Adds the watch of each directory due; the looks to make at the directories newly watched go to
    // looks, observers to scan whole to scans.
    void watchDue(const std::set<Observer>& known, TimePoint now, std::map<Observer, std::vector<std::u16string>>& looks,
                  std::set<Observer>& scans, Followed& followed);
    // Drops the directory from those that cannot be watched; true when it was one.
    bool forgetUnwatchable(const std::string& directory);
    // Says what cannot be watched, once a reason, and once when all of it is watched again.
    void reportUnwatchable();

    Platform::DirectoryWatch& _watch;
    std::map<Observer, Tree> _trees;
    // Followed directories to be watched at the next follow.
    std::set<std::string> _due;
    bool _everyDirectory = false;
    // Observers' own directories that are not there, since when.
    std::map<std::string, TimePoint> _missing;
    // Directories that could not be watched, with why; tried again every RETRY_EVERY.
    std::map<std::string, std::error_code> _unwatchable;
    // Whether _unwatchable changed since it was last said.
    bool _unwatchableChanged = false;
    TimePoint _retriedAt;
    // The reasons already said (the system's error values), until every directory is watched again.
    std::set<int> _said;
};

}  // namespace Velto

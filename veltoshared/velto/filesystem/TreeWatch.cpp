#include "velto/filesystem/TreeWatch.h"

#include <algorithm>
#include <iterator>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/platform/files/DirectoryWatch.h"
#include "velto/platform/files/FileStatus.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

std::string reasonText(const std::error_code& error)
{
    std::string text = error.message();
    if (error == std::errc::no_space_on_device) {
        text += "; the system's limit of watches, fs.inotify.max_user_watches, is reached";
    } else if (error == std::errc::too_many_files_open) {
        text += "; the system's limit of notification instances, fs.inotify.max_user_instances, is reached";
    }
    return text;
}

}  // namespace

TreeWatch::TreeWatch(Platform::DirectoryWatch& watch) : _watch(watch) {}

TreeWatch::Followed TreeWatch::follow(const std::vector<Observer>& observers, TimePoint now)
{
    if (settled(observers, now)) {
        return Followed();
    }
    Followed followed;
    std::set<Observer> known;
    for (const auto& observer : observers) {
        const auto found = _trees.find(observer);
        if (found != _trees.end()) {
            known.insert(observer);
            if (found->second.version != observer->directoriesVersion()) {
                update(observer, found->second);
            }
            continue;
        }
        Tree& tree = _trees[observer];
        tree.base = utf16ToUtf8(observer->getPath());
        tree.directories.insert(tree.base);
        want(tree.base);
        update(observer, tree);
        followed.treesChanged = true;
    }

    // Let go after the others are taken up, so that a directory another tree lists (a source's watch
    // made anew) keeps its watch.
    for (auto tree = _trees.begin(); tree != _trees.end();) {
        if (std::find(observers.begin(), observers.end(), tree->first) != observers.end()) {
            ++tree;
            continue;
        }
        const std::set<std::string> directories = std::move(tree->second.directories);
        tree = _trees.erase(tree);
        for (const auto& directory : directories) {
            release(directory);
        }
        followed.treesChanged = true;
    }
    std::map<Observer, std::vector<std::u16string>> looks;
    std::set<Observer> scans;
    watchDue(known, now, looks, scans, followed);
    reportUnwatchable();
    for (const auto& observer : scans) {
        observer->scanSafely();
        followed.scanned = true;
        looks.erase(observer);
    }
    for (const auto& look : looks) {
        look.first->lookAtDirectories(look.second, &followed.found);
    }
    return followed;
}

bool TreeWatch::settled(const std::vector<Observer>& observers, TimePoint now) const
{
    // A follow at every pass of the driver: when the trees are those followed, as listed when last
    // taken, and no directory waits for its watch, there is nothing to do and nothing is made.
    if (_everyDirectory || !_due.empty() || !_missing.empty() || _unwatchableChanged ||
        (!_unwatchable.empty() && now - _retriedAt >= RETRY_EVERY) || observers.size() != _trees.size()) {
        return false;
    }
    return std::all_of(observers.begin(), observers.end(), [this](const Observer& observer) {
        const auto tree = _trees.find(observer);
        return tree != _trees.end() && tree->second.version == observer->directoriesVersion();
    });
}

void TreeWatch::update(const Observer& observer, Tree& tree)
{
    // Read before the changes are taken: a change made meanwhile is taken at the next follow.
    tree.version = observer->directoriesVersion();
    bool whole = false;
    const auto changes = observer->takeDirectoryChanges(whole);
    if (whole) {
        // Every directory, as listed: what came and went is found against what the tree held, so
        // that the directories it keeps keep their watches.
        std::set<std::string> listed{tree.base};
        for (const auto& change : changes) {
            listed.insert(utf16ToUtf8(change.path));
        }
        std::vector<std::string> gone;
        std::set_difference(tree.directories.begin(), tree.directories.end(), listed.begin(), listed.end(),
                            std::back_inserter(gone));
        std::vector<std::string> came;
        std::set_difference(listed.begin(), listed.end(), tree.directories.begin(), tree.directories.end(),
                            std::back_inserter(came));
        tree.directories = std::move(listed);
        for (const auto& directory : gone) {
            release(directory);
        }
        for (const auto& directory : came) {
            want(directory);
        }
        return;
    }
    for (const auto& change : changes) {
        const std::string directory = utf16ToUtf8(change.path);
        if (directory == tree.base) {
            // Followed whether it is there or not.
            continue;
        }
        if (change.listed) {
            if (tree.directories.insert(directory).second) {
                want(directory);
            }
        } else if (tree.directories.erase(directory) != 0) {
            release(directory);
        }
    }
}

void TreeWatch::want(const std::string& directory)
{
    if (!_watch.watches(directory)) {
        _due.insert(directory);
    }
}

void TreeWatch::release(const std::string& directory)
{
    if (!listing(directory).empty()) {
        return;
    }
    _due.erase(directory);
    forgetUnwatchable(directory);
    _missing.erase(directory);
    _watch.remove(directory);
}

bool TreeWatch::isBase(const std::string& directory) const
{
    return std::any_of(_trees.begin(), _trees.end(),
                       [&directory](const auto& tree) { return tree.second.base == directory; });
}

std::vector<TreeWatch::Observer> TreeWatch::listing(const std::string& directory) const
{
    std::vector<Observer> observers;
    for (const auto& tree : _trees) {
        if (tree.second.directories.count(directory) != 0) {
            observers.push_back(tree.first);
        }
    }
    return observers;
}

void TreeWatch::watchDue(const std::set<Observer>& known, TimePoint now,
                         std::map<Observer, std::vector<std::u16string>>& looks, std::set<Observer>& scans,
                         Followed& followed)
{
    if (_everyDirectory) {
        _everyDirectory = false;
        for (const auto& tree : _trees) {
            for (const auto& directory : tree.second.directories) {
                want(directory);
            }
        }
    }
    if (!_unwatchable.empty() && now - _retriedAt >= RETRY_EVERY) {
        _retriedAt = now;
        for (const auto& unwatchable : _unwatchable) {
            _due.insert(unwatchable.first);
        }
    }
    for (const auto& missing : _missing) {
        _due.insert(missing.first);
    }
    const std::set<std::string> due = std::move(_due);
    _due.clear();
    for (const auto& directory : due) {
        const std::vector<Observer> observers = listing(directory);
        if (observers.empty()) {
            continue;
        }
        const bool base = isBase(directory);
        if (_watch.watches(directory)) {
            _missing.erase(directory);
            forgetUnwatchable(directory);
            continue;
        }
        std::error_code error;
        if (_watch.add(directory, error)) {
            if (forgetUnwatchable(directory)) {
                followed.treesChanged = true;
            }
            // An observer's own directory back after it went (or made at last).
            const bool back = _missing.erase(directory) != 0;
            if (back) {
                followed.treesChanged = true;
            } else if (!base) {
                followed.watched.push_back(directory);
            }
            for (const auto& observer : observers) {
                if (_trees.at(observer).base == directory) {
                    // What its own directory holds now is found by a scan of its tree; the trees that
                    // list the directory below their own are not scanned for it.
                    if (back) {
                        scans.insert(observer);
                    }
                } else if (known.count(observer) != 0) {
                    // Below the observer's own: looked at on its own, with what lies below it. A tree
                    // taken up just now was listed whole just before.
                    looks[observer].push_back(utf8ToUtf16(directory));
                }
            }
        } else if (Platform::isMissingPath(error)) {
            // An observer's own directory is watched as soon as it is there; one below it went since
            // it was listed, and its parent's notice tells.
            if (base) {
                _missing.emplace(directory, now);
            }
        } else {
            auto& had = _unwatchable[directory];
            _unwatchableChanged = _unwatchableChanged || had != error;
            had = error;
        }
    }
}

bool TreeWatch::forgetUnwatchable(const std::string& directory)
{
    if (_unwatchable.erase(directory) == 0) {
        return false;
    }
    _unwatchableChanged = true;
    return true;
}

void TreeWatch::reportUnwatchable()
{
    // Said anew only when what cannot be watched changed: a follow at every pass costs nothing more.
    if (!_unwatchableChanged) {
        return;
    }
    _unwatchableChanged = false;
    if (_unwatchable.empty()) {
        if (!_said.empty()) {
            _said.clear();
            VELTO_LOG(lg, WARNING) << "Changes in every log directory are followed as they happen again";
        }
        return;
    }
    // One WARNING for each reason, with how many directories it keeps unwatched.
    std::map<int, std::pair<std::size_t, const std::string*>> reasons;
    for (const auto& unwatchable : _unwatchable) {
        auto& reason = reasons[unwatchable.second.value()];
        if (reason.first++ == 0) {
            reason.second = &unwatchable.first;
        }
    }
    for (const auto& reason : reasons) {
        if (!_said.insert(reason.first).second) {
            continue;
        }
        const std::string& example = *reason.second.second;
        const std::string because = reasonText(_unwatchable.at(example));
        if (reason.second.first == 1) {
            VELTO_LOG(lg, WARNING) << "Changes in the log directory " << example << " cannot be followed as they happen ("
                                   << because
                                   << "): its files are looked at every second and its new files found by the scan "
                                      "every few seconds";
        } else {
            VELTO_LOG(lg, WARNING) << "Changes in " << reason.second.first
                                   << " log directories cannot be followed as they happen (" << because
                                   << "), the first of them " << example
                                   << ": their files are looked at every second and their new files found by the "
                                      "scan every few seconds";
        }
    }
}

void TreeWatch::went(const std::set<std::string>& directories, TimePoint now)
{
    for (const auto& directory : directories) {
        if (listing(directory).empty()) {
            continue;
        }
        _due.insert(directory);
        const bool base = isBase(directory);
        if (base && !_watch.watches(directory)) {
            _missing.emplace(directory, now);
        }
    }
}

bool TreeWatch::missingLately(TimePoint now) const
{
    return std::any_of(_missing.begin(), _missing.end(),
                       [now](const auto& missing) { return now - missing.second < MISSING_LATELY; });
}

std::string TreeWatch::baseOf(const Observer& observer) const
{
    const auto tree = _trees.find(observer);
    return tree == _trees.end() ? std::string() : tree->second.base;
}

bool TreeWatch::lists(const Observer& observer, const std::string& directory) const
{
    const auto tree = _trees.find(observer);
    return tree != _trees.end() && tree->second.directories.count(directory) != 0;
}

bool TreeWatch::listsAny(const Observer& observer, const std::set<std::string>& directories) const
{
    const auto tree = _trees.find(observer);
    return tree != _trees.end() &&
           std::any_of(directories.begin(), directories.end(), [&tree](const std::string& directory) {
               return tree->second.directories.count(directory) != 0;
           });
}

}  // namespace Velto

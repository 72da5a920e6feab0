#pragma once
// The visitor of a directory walk (FileSystemObserver::walk): it is handed the status of the observed
// directory and of every entry the filter accepts, in walk order, and answers whether the walk goes
// on. Used by one thread, the one that walks.
#include "velto/platform/files/FileStatus.h"

namespace Velto {

class PathRecorder {
public:
    virtual ~PathRecorder();

    // True to go on with the walk, false to end it.
    virtual bool record(const FileStatus& status) = 0;

    // Whether the walk also reports additions, changes and removals to the observer's listeners.
    bool getNotify() const { return _notify; }
    void setNotify(bool notify) { _notify = notify; }

private:
    bool _notify = false;
};

}  // namespace Velto

#pragma once
// Where each followed file was read to, kept in the state directory so that a restarted agent reads
// on where it stopped: per log source (by uuid) each file's read state as its registry saves it (path,
// identity, position of the next byte, the text of an unfinished record, and the records the driver
// had not all taken with what commits them). The registry decides what a saved state is worth when it
// is restored (WatchFiles::restore).
//
// One line per source and one per file, every text in hex ("-" when empty) so that no path or record
// text can break the layout:
//   orvane-read-positions 6
//   <uuid> <directory filter> <file filter>
//   <uuid> <path> <device> <inode> <position> <pending> <held leftover> <held bytes> <size> <state> <check>
//       <n> <record>...
//   end
// and a last line "end" (a file cut short at a line break is told from a whole one). The source's line
// names its directory and file filter as stored (the uuid alone where they are not known), so that a
// source that replaces it on the same ones after a restart goes on from its positions. The size is the
// file's when it was saved ("-" when unknown); the state is "at-path" for a file followed at its path,
// "left" for one that left it (renamed or moved away) and is still to be read to its end, which the
// next start looks for by its identity, and "let-go" for one the source's settings no longer take (see
// SavedFile::letGo); the check is the decimal hash of the bytes before the position, or for a file not
// read yet (position 0) of its first bytes up to its size ("-" when none), which the file found must
// still hold. While no source keeps a file let go of, the file is written as version 5 (the same
// layout, never the "let-go" state), which the builds before read; version 6 only when it must hold
// one. Files written before still load: version 5 has no file let go of, version 4 names no
// directory and file filter either (its sources are known by their uuid alone), version 3 has no check
// either (its records hold by identity and size alone, as they did), version 2 (and version 1 without
// the last line) neither size nor state either: their files are followed at their paths, sizes
// unknown. One file has one line per source: the registry saves each identity once. Written
// whole to a private file (0600) and renamed into place. A file that
// cannot be read whole (another kind of file, lines that do not read, no last line) is reported with
// one WARNING that names it, and its sources read every file without a saved position from its start
// (lines may be sent again, none is lost); whatever it holds, reading it costs time and memory bounded
// by its size (64 MiB at most), and a line longer than any record of ours, or a source line that is
// no uuid, is skipped unread (and counts as a line that does not read).
//
// Used by the log driver: written on the driver thread and at stop, read at start.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logaudit/watch/WatchPath.h"

namespace LogAudit {

// Files by log-source uuid.
typedef std::map<std::string, std::vector<SavedFile>> SavedPositions;

// Where a source reads: its directory filter and file filter as stored.
struct SavedSource {
    std::string directory;
    std::string files;
    bool operator==(const SavedSource& other) const { return directory == other.directory && files == other.files; }
    bool operator!=(const SavedSource& other) const { return !(*this == other); }
};
// By log-source uuid; a source that is not there is not known.
typedef std::map<std::string, SavedSource> SavedSources;

class ReadPositions {
public:
    // The file in the state directory (logaudit/read-positions).
    ReadPositions();
    explicit ReadPositions(std::string path);

    // False (logged) when the file could not be written; the previous file then stays.
    bool save(const SavedPositions& positions, const SavedSources& sources = SavedSources());
    // Empty when there is no file or it cannot be read (logged).
    SavedPositions load();
    // Where the sources of the last load read (those that the file names).
    const SavedSources& sources() const { return _sources; }
    // Whether the last load found a file it could not read whole: every source then reads the files
    // it has no saved position for from their start, the sources missing from the file included.
    bool damaged() const { return _damaged; }

    static std::string format(const SavedPositions& positions, const SavedSources& sources = SavedSources());
    // The positions the text holds, and where their sources read when sources is given; problem
    // receives what kept it from being read whole (empty when nothing did).
    static SavedPositions parse(const std::string& text, std::string& problem, SavedSources* sources = nullptr);

private:
    std::string filePath();

    std::string _path;
    std::string _lastSaved;
    bool _damaged = false;
    SavedSources _sources;
};

}  // namespace LogAudit

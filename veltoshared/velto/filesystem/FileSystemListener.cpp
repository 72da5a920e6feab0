/*
 * Gives each listener callback an empty body, so that a subclass inherits a do-nothing default for
 * events it ignores, and defines the destructors of the listener and of the path recorder out of
 * line.
 */
#include "velto/filesystem/FileSystemListener.h"

#include "velto/filesystem/PathRecorder.h"

namespace Velto {

void FileSystemListener::onScanBegin(FileSystemObserver&) {}
void FileSystemListener::onScanEnd(FileSystemObserver&) {}
void FileSystemListener::onScanSkipped(FileSystemObserver&) {}
void FileSystemListener::onFileAdded(const FileStatus&) {}
void FileSystemListener::onFileRemoved(const FileStatus&) {}
void FileSystemListener::onFileModified(const FileStatus&, const FileStatus&) {}
void FileSystemListener::onError(const std::u16string&, const std::error_code&) {}
FileSystemListener::~FileSystemListener() = default;

PathRecorder::~PathRecorder() = default;

}  // namespace Velto

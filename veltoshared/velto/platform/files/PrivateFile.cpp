/*
 * Reads and writes files through descriptors that are checked after opening, and replaces whole
 * files by way of a temporary neighbour. OwnedFile holds one descriptor: open() must succeed
 * before reading, writing or syncing, and those calls give EBADF otherwise. writePrivateFile()
 * does not use OwnedFile; it creates, fills, flushes and closes a temporary file, and only then
 * gives it the target name. Both report through a FileProblem, whose opening flag separates a file
 * that never opened from a later failure.
 */
#include "velto/platform/files/PrivateFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velto {
namespace Platform {

namespace {

// Returns false in every case, so a caller can fill in the problem and leave in one statement. An
// empty text is replaced by the system's message for the error number; opening is left as the
// caller set it.
bool failWith(FileProblem& problem, int error, std::string text = std::string())
{
    problem.error = error;
    problem.text = text.empty() ? std::generic_category().message(error) : std::move(text);
    return false;
}

// Must come directly after the failed call, since any call in between may overwrite errno.
bool failWithErrno(FileProblem& problem)
{
    return failWith(problem, errno);
}

std::string directoryOf(const std::string& path)
{
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path)
{
    // A path ending in a slash gives an empty name, which writePrivateFile() refuses.
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name no other writer picks: the process id, a counter of this process and random bits.
std::string temporaryName(const std::string& path)
{
    // The counter is shared by all threads and so is atomic; each thread has its own generator,
    // which needs no lock.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned long long>(random() & 0xffffffffULL));
    // The name stays in the target's directory because rename() and link() cannot cross file
    // systems. For "/d/x", process 12 and counter 0 it is "/d/.x.12.0." followed by eight hex
    // digits.
    return directoryOf(path) + "/." + fileNameOf(path) + suffix;
}

// The file refused unless it is a regular file of the agent's account with one link.
bool checkOwned(int fd, FileProblem& problem)
{
    // Asks the descriptor and not the path, so the answers hold for the very file that will be
    // read or written.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return failWithErrno(problem);
    }
    if (!S_ISREG(st.st_mode)) {
        return failWith(problem, EINVAL, "is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        return failWith(problem, EPERM, "is owned by another account");
    }
    if (st.st_nlink != 1) {
        return failWith(problem, EMLINK, "has more than one link");
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// OwnedFile

OwnedFile::~OwnedFile()
{
    // A destructor cannot report a failed close; a caller that needs to know calls close() first.
    FileProblem ignored;
    close(ignored);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept : _fd(other._fd), _created(other._created)
{
    // Without this both objects would close the same number, which may by then belong to another
    // file.
    other._fd = -1;
}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept
{
    // Moving an object onto itself would otherwise close its file and leave it with -1.
    if (this != &other) {
        FileProblem ignored;
        close(ignored);
        _fd = other._fd;
        _created = other._created;
        other._fd = -1;
    }
    return *this;
}

bool OwnedFile::open(const std::string& path, OwnedAccess access, bool create, FileProblem& problem)
{
    problem = FileProblem();
    // The helpers leave this flag alone, so it stays true on every failing path of openChecked()
    // and is cleared only on success.
    problem.opening = true;
    const bool opened = openChecked(path, access, create, problem);
    problem.opening = !opened;
    return opened;
}

bool OwnedFile::openChecked(const std::string& path, OwnedAccess access, bool create, FileProblem& problem)
{
    FileProblem ignored;
    // An object that is opened again gives up its earlier file first, even if the new open then
    // fails.
    close(ignored);
    _created = false;
    // c_str() ends at the first null character for the system, so a path containing one would name
    // a different file.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return failWith(problem, EINVAL, "is no valid file name");
    }
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    switch (access) {
    case OwnedAccess::Read:
        flags |= O_RDONLY;
        // Reading never creates: a missing file ends in ENOENT whatever the caller passed.
        create = false;
        break;
    case OwnedAccess::Append:
        flags |= O_WRONLY | O_APPEND;
        break;
    case OwnedAccess::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    // Non-blocking so that a FIFO planted at the path is refused instead of waited on.
    for (int attempt = 0; attempt < 8 && _fd < 0; ++attempt) {
        // Each round tries the existing file first and creates only after ENOENT. If another
        // process makes the file between the two calls, the exclusive create gives EEXIST and the
        // next round opens that file, which then has to pass checkOwned().
        _fd = ::open(path.c_str(), flags);
        if (_fd >= 0) {
            break;
        }
        if (errno == ELOOP) {
            return failWith(problem, ELOOP, "is a symbolic link");
        }
        if (errno != ENOENT || !create) {
            return failWithErrno(problem);
        }
        _fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (_fd >= 0) {
            _created = true;
        } else if (errno != EEXIST) {
            return failWithErrno(problem);
        }
        // EEXIST: something appeared meanwhile; look at it again.
    }
    // Reached only when the file was missing for the first open and present for the second in all
    // eight rounds.
    if (_fd < 0) {
        return failWith(problem, EEXIST);
    }
    if (!checkOwned(_fd, problem)) {
        // The close gets a problem of its own so that the reason for the refusal is not
        // overwritten.
        FileProblem closing;
        close(closing);
        return false;
    }
    // A new file is exactly 0600, whatever the umask took from it.
    if (_created && ::fchmod(_fd, S_IRUSR | S_IWUSR) != 0) {
        failWithErrno(problem);
        FileProblem closing;
        close(closing);
        return false;
    }
    // Only the open had to be non-blocking. F_SETFL replaces the status flags as a whole, so the
    // current ones are read first; otherwise O_APPEND would be lost.
    const int status = ::fcntl(_fd, F_GETFL);
    if (status < 0 || ::fcntl(_fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        failWithErrno(problem);
        FileProblem closing;
        close(closing);
        return false;
    }
    return true;
}

bool OwnedFile::readAll(std::string& content, FileProblem& problem, std::uint64_t limit)
{
    content.clear();
    if (_fd < 0) {
        return failWith(problem, EBADF);
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failWithErrno(problem);
        }
        if (n == 0) {
            return true;
        }
        // Checked before appending, so content never exceeds limit. With a limit of 10000, a chunk
        // of 8192 and one of 1808 fit and one further byte fails; the chunks already read stay in
        // content.
        if (content.size() + static_cast<std::uint64_t>(n) > limit) {
            return failWith(problem, EFBIG, "is larger than allowed");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool OwnedFile::write(const std::string& text, FileProblem& problem)
{
    if (_fd < 0) {
        return failWith(problem, EBADF);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Whatever earlier rounds wrote stays in the file; unlike writePrivateFile(), this is not
        // all or nothing.
        if (n < 0) {
            return failWithErrno(problem);
        }
        // Without progress the loop would never end, so a zero count is treated as an I/O error.
        if (n == 0) {
            return failWith(problem, EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OwnedFile::sync(FileProblem& problem)
{
    if (_fd < 0) {
        return failWith(problem, EBADF);
    }
    return ::fsync(_fd) == 0 || failWithErrno(problem);
}

bool OwnedFile::setMode(unsigned mode, FileProblem& problem)
{
    if (_fd < 0) {
        return failWith(problem, EBADF);
    }
    return ::fchmod(_fd, static_cast<mode_t>(mode)) == 0 || failWithErrno(problem);
}

bool OwnedFile::close(FileProblem& problem)
{
    if (_fd < 0) {
        return true;
    }
    const int fd = _fd;
    // Cleared before the call, so that a failed close is not repeated on a number that may already
    // be in use again. Closing twice is harmless: the second call returns true above.
    _fd = -1;
    return ::close(fd) == 0 || failWithErrno(problem);
}

// ---------------------------------------------------------------------------------------------------
// Whole files

bool writePrivateFile(const std::string& path, const std::string& content, FileProblem& problem, PrivateWrite how,
                      unsigned mode)
{
    problem = FileProblem();
    if (path.empty() || path.find('\0') != std::string::npos || fileNameOf(path).empty()) {
        problem.opening = true;
        return failWith(problem, EINVAL, "is no valid file name");
    }
    // O_EXCL makes a new inode of our own; a name taken meanwhile (or a link planted there) is
    // never opened.
    std::string temporary;
    int fd = -1;
    // Only a name already taken leads to another try, with a fresh name; any other error would
    // recur and ends the call.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST) {
            problem.opening = true;
            return failWithErrno(problem);
        }
    }
    if (fd < 0) {
        problem.opening = true;
        return failWith(problem, EEXIST);
    }
    // Drops the temporary name on every return below. After CreateNew succeeds this is needed too:
    // link() leaves the file with two names, and checkOwned() would refuse it until the count is
    // back to one.
    struct Remover {
        std::string name;
        bool keep = false;
        ~Remover()
        {
            if (!keep) {
                ::unlink(name.c_str());
            }
        }
    } remover{temporary};

    // The umask may have taken bits; the file has exactly the asked mode whatever it is.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A zero return sets no errno, yet the code after the loop reports errno.
                errno = EIO;
            }
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the file gets its final name; otherwise a crash could leave the target name
    // on content that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Saved because close() may change errno before the failure is reported.
    const int error = errno;
    // A close error counts only when everything before it succeeded; otherwise the first error is
    // the one reported.
    if (::close(fd) != 0 && ok) {
        return failWithErrno(problem);
    }
    if (!ok) {
        return failWith(problem, error);
    }
    if (how == PrivateWrite::Replace) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            return failWithErrno(problem);
        }
        // The rename has used up the temporary name, so nothing is left to remove.
        remover.keep = true;
    } else if (::link(temporary.c_str(), path.c_str()) != 0) {
        // link() never follows or replaces what is at the target; the temporary name goes either way.
        return failWithErrno(problem);
    }
    syncDirectory(directoryOf(path));
    return true;
}

bool readOwnedFile(const std::string& path, std::string& content, FileProblem& problem, std::uint64_t limit)
{
    content.clear();
    OwnedFile file;
    return file.open(path, OwnedAccess::Read, false, problem) && file.readAll(content, problem, limit);
}

bool pathExists(const std::string& path)
{
    // lstat() looks at a link itself, so one that leads nowhere still counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool removeFile(const std::string& path, FileProblem& problem)
{
    problem = FileProblem();
    return ::unlink(path.c_str()) == 0 || failWithErrno(problem);
}

void syncDirectory(const std::string& directory)
{
    // A directory cannot be opened for writing; fsync() works on a read-only descriptor.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

}  // namespace Platform
}  // namespace Velto

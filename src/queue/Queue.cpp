/*
 * Keeps queued messages as one file per message, and the file's suffix and folder give its state.
 * Every write goes to a dot-named temporary file, is flushed, then is linked or renamed into
 * place, and the folder is synced afterwards. Runs exclude each other with a non-blocking flock on
 * the message file. Claim takes that lock and hands the descriptor to a TLpQueueClaim, which keeps
 * it until it is destroyed. A send calls MarkSending before its end of data and then ends with
 * Delivered, Defer, DeferFor or Hold. RecoverInterrupted moves the .sending files that no run
 * holds into held/.
 */
#include "queue/Queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "app/Shell.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace larkpost {
namespace {

// The waiting and in-flight states live in the main folder. Unparseable files are renamed with the
// damaged suffix, and only inside held/.
constexpr const char* kWaiting = ".msg";
constexpr const char* kSending = ".sending";
constexpr const char* kDamaged = ".damaged";

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string QueueErrorText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + SysErrorMessage(error);
}

// The names in `folder` that end with `suffix` and do not begin with a full stop.
std::vector<std::string> NamesEndingWith(const std::string& folder, const std::string& suffix) {
    // A missing folder gives an empty list, because a queue that was never made has nothing in it.
    // Dot-names are skipped, which hides temporary files as well as "." and "..".
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return names;
        throw ELpQueueError(QueueErrorText("Cannot read the queue folder", folder, errno));
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name[0] != '.' && EndsWith(name, suffix)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The folder's entry, made durable: without this a crash could undo a rename or a link.
void SyncFolder(const std::string& folder) {
    // A folder that cannot be opened is passed over without raising.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
    // write may take only part of the buffer, so the loop continues from where it stopped. EINTR
    // is retried, and a zero-byte write counts as an error.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ELpQueueError(QueueErrorText("Cannot write the queue file", path, errno));
        done += static_cast<size_t>(n);
    }
}

// A temporary file in `folder` holding `bytes`, on the disk before this returns; its path.
std::string WriteTemporary(const std::string& folder, const std::string& id, const std::string& bytes) {
    // The leading "." keeps listings from seeing the file, and the process ID keeps two processes
    // with the same ID apart. For example, "/q/" with "X" in process 42 gives "/q/.X.42.tmp".
    // O_EXCL refuses a name that already exists.
    const std::string temp = folder + "." + id + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ELpQueueError(QueueErrorText("Cannot create the queue file", temp, errno));
    try {
        WriteAll(fd, bytes, temp);
        if (fsync(fd) != 0) throw ELpQueueError(QueueErrorText("Cannot write the queue file", temp, errno));
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    // close can report a write that failed late. errno is saved before unlink can change it.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw ELpQueueError(QueueErrorText("Cannot write the queue file", temp, error));
    }
    return temp;
}

// Puts `bytes` at `path` in one step: a reader sees the old file or the whole new one.
void ReplaceFile(const std::string& folder, const std::string& id, const std::string& path,
                 const std::string& bytes) {
    const std::string temp = WriteTemporary(folder, id, bytes);
    // rename replaces the target in one step. Syncing the folder then makes the new name outlast a
    // crash.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw ELpQueueError(QueueErrorText("Cannot write the queue file", path, error));
    }
    SyncFolder(folder);
}

std::string ReadWhole(int fd, const std::string& path) {
    std::string bytes;
    char chunk[65536];
    // pread uses its own offset, so the descriptor's position is never moved; a read of 0 bytes
    // ends the file.
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ELpQueueError(QueueErrorText("Cannot read the queue file", path, errno));
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
        at += n;
    }
}

// The envelope block at the start of the file: read up to its empty line, never the message.
TLpQueuedMessage ReadEnvelope(int fd, const std::string& path) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        throw ELpQueueError(QueueErrorText("Cannot read the queue file", path, errno));
    std::string start;
    char chunk[4096];
    // An envelope of a thousand recipients fits many times over.
    constexpr size_t kMaxEnvelope = 1 << 20;
    // Reading stops at the first blank line, at 1 MiB, or at the end of the file. The parser also
    // gets the file's full size from fstat.
    for (off_t at = 0; start.find("\n\n") == std::string::npos && start.size() < kMaxEnvelope;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ELpQueueError(QueueErrorText("Cannot read the queue file", path, errno));
        if (n == 0) break;
        start.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return ParseQueuedEnvelope(start, static_cast<uint64_t>(info.st_size));
}

// The file at `path`, opened and locked for this process alone; -1 when another process holds
// it, or when it is gone or was replaced between the look into the folder and the lock.
int OpenLocked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    // The lock is taken first and the name checked after it. A link count of 0 means the file was
    // unlinked after open, and a different device or inode under the name means it was replaced;
    // either way the caller gets -1.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || held.st_nlink == 0 ||
        stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

// The caller must pass a name that ends with the suffix.
std::string IdOf(const std::string& name, const std::string& suffix) {
    return name.substr(0, name.size() - suffix.size());
}

void MakeFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ELpQueueError(QueueErrorText("Cannot create the queue folder", folder, errno));
}

}  // namespace

TLpQueue::TLpQueue(std::string folder) : m_folder(std::move(folder)) {
    // A missing trailing "/" is added, so paths can be built by plain concatenation.
    if (m_folder.empty() || m_folder.back() != '/') m_folder += '/';
}

void TLpQueue::Open() const {
    try {
        MakePrivateFolder(m_folder);
    } catch (const ELpFileError& e) {
        // The file error is raised again as a queue error, so callers catch a single type.
        throw ELpQueueError("Cannot create the queue folder " + m_folder + ": " + e.Message());
    }
    struct stat info {};
    if (stat(m_folder.c_str(), &info) != 0)
        throw ELpQueueError(QueueErrorText("Cannot use the queue folder", m_folder, errno));
    // Another user's queue would send their messages with our settings, or ours with theirs.
    if (info.st_uid != geteuid())
        throw ELpQueueError("The queue folder " + m_folder + " belongs to another user (uid " +
                            std::to_string(info.st_uid) + "); it is not used.");
}

std::string TLpQueue::NewId() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    // For example, "20240305-140309"; the eight hex digits follow it zero-padded.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    uint32_t random = 0;
    // When getrandom gives less than four bytes, the clock and process ID are mixed instead.
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint32_t>(getpid());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    return std::string(stamp) + "-" + hex;
}

bool TLpQueue::IsValidId(const std::string& id) {
    // The 64-character limit leaves room for NewId's 24 characters.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::string TLpQueue::Store(TLpQueuedMessage& message, bool held) const {
    Open();
    const std::string folder = held ? HeldFolder() : m_folder;
    // held/ is made only when needed, since Open makes just the main folder.
    if (held) MakeFolder(folder);
    // The time is in nanoseconds since the epoch, and a time the caller already set is kept.
    if (message.QueuedAt == 0)
        message.QueuedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // Each try draws a new ID. Only EEXIST is retried, up to 11 attempts in all, and any other
    // error ends the loop at once.
    for (int tries = 0;; ++tries) {
        message.Id = NewId();
        const std::string temp = WriteTemporary(folder, message.Id, FormatQueuedMessage(message));
        const std::string path = folder + message.Id + kWaiting;
        // A link, unlike a rename, never replaces a message that happens to have the same name.
        const int linked = link(temp.c_str(), path.c_str());
        // errno is read before unlink can overwrite it. The temporary name goes in every case,
        // because after a link the data stays under the final name.
        const int error = errno;
        unlink(temp.c_str());
        if (linked == 0) {
            SyncFolder(folder);
            return message.Id;
        }
        if (error != EEXIST || tries >= 10)
            throw ELpQueueError(QueueErrorText("Cannot create the queue file", path, error));
    }
}

std::vector<TLpQueuedMessage> TLpQueue::List(bool held, std::vector<std::string>* unreadable) const {
    const std::string folder = held ? HeldFolder() : m_folder;
    std::vector<TLpQueuedMessage> messages;
    std::vector<std::string> names = NamesEndingWith(folder, kWaiting);
    // The main listing includes messages being sent. In held/, damaged files are reported as
    // unreadable without being opened.
    if (!held) {
        for (std::string& name : NamesEndingWith(folder, kSending)) names.push_back(std::move(name));
    } else if (unreadable != nullptr) {
        for (const std::string& name : NamesEndingWith(folder, kDamaged)) unreadable->push_back(folder + name);
    }
    for (const std::string& name : names) {
        const std::string path = folder + name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // sent or moved meanwhile
        try {
            messages.push_back(ReadEnvelope(fd, path));
            // The file's name is the ID every command goes by, whatever the file says inside.
            messages.back().Id = IdOf(name, EndsWith(name, kSending) ? kSending : kWaiting);
        } catch (const ELpException&) {
            if (unreadable != nullptr) unreadable->push_back(path);
        }
        close(fd);
    }
    // Ties on QueuedAt are ordered by ID, so the listing order is stable.
    std::sort(messages.begin(), messages.end(), [](const TLpQueuedMessage& a, const TLpQueuedMessage& b) {
        return a.QueuedAt != b.QueuedAt ? a.QueuedAt < b.QueuedAt : a.Id < b.Id;
    });
    return messages;
}

bool TLpQueue::Drop(const std::string& id) const {
    // An invalid ID returns false before any path is built from it.
    if (!IsValidId(id)) return false;
    const std::string candidates[] = {m_folder + id + kWaiting, m_folder + id + kSending,
                                      HeldFolder() + id + kWaiting, HeldFolder() + id + kDamaged};
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) != 0) continue;
        const int fd = OpenLocked(path);
        if (fd < 0) {
            // A failed lock on a file that has vanished meanwhile means the next candidate is
            // tried; if the file is still there, a run holds it.
            if (access(path.c_str(), F_OK) != 0) continue;
            throw ELpQueueError("The queued message " + id + " is being sent right now; it is not dropped.");
        }
        // The file is removed while the lock is still held, and errno is kept before close.
        const int removed = unlink(path.c_str());
        const int error = errno;
        close(fd);
        if (removed != 0) throw ELpQueueError(QueueErrorText("Cannot remove", path, error));
        SyncFolder(ExtractFilePath(path));
        return true;
    }
    return false;
}

std::unique_ptr<TLpQueueClaim> TLpQueue::Claim(const std::string& id) const {
    if (!IsValidId(id)) return nullptr;
    // Only a waiting file in the main folder can be claimed, never a .sending or held one.
    const std::string path = m_folder + id + kWaiting;
    const int fd = OpenLocked(path);
    if (fd < 0) return nullptr;
    TLpQueuedMessage message;
    try {
        message = ParseQueuedMessage(ReadWhole(fd, path));
    } catch (const ELpException&) {
        // Kept for a person to look at, out of the way of every run.
        MakeFolder(HeldFolder());
        // The damaged file is moved while it is still locked, so no other run reads it meanwhile.
        rename(path.c_str(), (HeldFolder() + id + kDamaged).c_str());
        close(fd);
        return nullptr;
    }
    // The claim takes ownership of the descriptor, and with it the lock.
    return std::unique_ptr<TLpQueueClaim>(new TLpQueueClaim(*this, fd, path, std::move(message)));
}

std::vector<TLpQueuedMessage> TLpQueue::RecoverInterrupted() const {
    std::vector<TLpQueuedMessage> moved;
    for (const std::string& name : NamesEndingWith(m_folder, kSending)) {
        const std::string path = m_folder + name;
        // A lock that can be taken means no living run holds the file. The claim built below
        // closes it when the iteration ends.
        const int fd = OpenLocked(path);
        if (fd < 0) continue;  // its run is still at it
        TLpQueuedMessage message;
        try {
            message = ParseQueuedMessage(ReadWhole(fd, path));
        } catch (const ELpException&) {
            MakeFolder(HeldFolder());
            rename(path.c_str(), (HeldFolder() + IdOf(name, kSending) + kDamaged).c_str());
            close(fd);
            continue;
        }
        TLpQueueClaim claim(*this, fd, path, std::move(message));
        claim.Hold("The run that sent it ended after its end of data may have gone out; it may "
                   "have been delivered, so it is not sent again.");
        moved.push_back(claim.Message());
    }
    // What a killed run was writing; an hour is far longer than any write takes.
    const std::time_t now = std::time(nullptr);
    for (const std::string& folder : {m_folder, HeldFolder()}) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info {};
            // Only names that start with "." and end in ".tmp", are longer than 5 characters, and
            // were last changed more than 3600 seconds ago are removed.
            if (name.size() > 5 && name[0] == '.' && EndsWith(name, ".tmp") &&
                stat((folder + name).c_str(), &info) == 0 && now - info.st_mtime > 3600)
                unlink((folder + name).c_str());
        }
        closedir(dir);
    }
    return moved;
}

// ---- TLpQueueClaim ----------------------------------------------------------------------------

TLpQueueClaim::TLpQueueClaim(const TLpQueue& queue, int fd, std::string path, TLpQueuedMessage message)
    : m_queue(queue), m_fd(fd), m_path(std::move(path)), m_message(std::move(message)) {}

TLpQueueClaim::~TLpQueueClaim() {
    // Closing the descriptor releases the flock.
    if (m_fd >= 0) close(m_fd);
}

void TLpQueueClaim::MarkSending() {
    const std::string sending = m_queue.Folder() + m_message.Id + kSending;
    // A second call does nothing.
    if (m_path == sending) return;
    // The same file under another name: the lock stays with it.
    if (rename(m_path.c_str(), sending.c_str()) != 0)
        throw ELpQueueError(QueueErrorText("Cannot mark the queued message", m_path, errno));
    // The path is updated only after the rename succeeded, so later calls act on the name the file
    // really has.
    m_path = sending;
    SyncFolder(m_queue.Folder());
}

void TLpQueueClaim::Delivered() {
    // A file that is already gone counts as delivered.
    if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
        throw ELpQueueError(QueueErrorText("Cannot remove the sent message", m_path, errno));
    SyncFolder(m_queue.Folder());
    m_done = true;
}

void TLpQueueClaim::Defer(const std::string& error, int64_t nextAttempt) {
    // The attempt is counted before the file is written, so the stored count includes this
    // attempt.
    m_message.Attempts += 1;
    m_message.LastError = error;
    m_message.NextAttempt = nextAttempt;
    const std::string waiting = m_queue.Folder() + m_message.Id + kWaiting;
    ReplaceFile(m_queue.Folder(), m_message.Id, waiting, FormatQueuedMessage(m_message));
    // Coming from .sending, the old name is removed once the new .msg is in place.
    if (m_path != waiting) unlink(m_path.c_str());
    m_path = waiting;
    SyncFolder(m_queue.Folder());
    m_done = true;
}

void TLpQueueClaim::DeferFor(const std::vector<std::string>& recipients, const std::string& error,
                             int64_t nextAttempt) {
    // The recipient list is replaced by the recipients still owed, so the next attempt goes only
    // to them.
    m_message.Recipients = recipients;
    Defer(error, nextAttempt);
}

void TLpQueueClaim::Hold(const std::string& reason) {
    m_message.HeldReason = reason;
    const std::string held = m_queue.HeldFolder();
    MakeFolder(held);
    // The copy in held/ is written in full before the queue file is removed, so the message exists
    // under at least one name at every moment.
    ReplaceFile(held, m_message.Id, held + m_message.Id + kWaiting, FormatQueuedMessage(m_message));
    if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
        throw ELpQueueError(QueueErrorText("Cannot move the queued message", m_path, errno));
    SyncFolder(m_queue.Folder());
    m_done = true;
}

}  // namespace larkpost

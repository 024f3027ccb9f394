// The queue: a folder holding one file per message that could not be handed over yet, written
// atomically and readable by its owner only, with a lock per message so that runs at the same
// time never send one message twice.
//
//   <folder>/ID.msg       waiting
//   <folder>/ID.sending   its end of data is going out (or went out when its run was killed)
//   <folder>/held/ID.msg  moved aside: refused, or perhaps delivered; never sent again by a run
//   <folder>/.ID.tmp      being written; never read
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "queue/QueuedMessage.h"

namespace larkpost {

class ELpQueueError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpQueueError"; }
};

class TLpQueueClaim;

class TLpQueue {
public:
    // `folder` ends with "/".
    explicit TLpQueue(std::string folder);

    const std::string& Folder() const { return m_folder; }
    std::string HeldFolder() const { return m_folder + "held/"; }

    // Makes the folder (owner only) when missing and refuses one another user owns.
    void Open() const;
    // Writes the message under a new ID (set in message.Id, with QueuedAt when 0): first to a
    // temporary file, flushed to the disk, then linked under its name, so a crash or a kill
    // never leaves a message that looks whole and is not. With held, it goes straight into
    // held/ (a message no run may send). Returns the ID.
    std::string Store(TLpQueuedMessage& message, bool held = false) const;
    // The waiting messages, oldest first, or the held ones, without their data (Claim reads
    // that); a file that cannot be read is left out and named in `unreadable` when given.
    std::vector<TLpQueuedMessage> List(bool held, std::vector<std::string>* unreadable = nullptr) const;
    // Removes the waiting or held message with this ID; false when there is none. Raises
    // ELpQueueError while a run is sending it.
    bool Drop(const std::string& id) const;
    // Takes the waiting message with this ID for a send: null when another run has it, it is
    // gone, or its file is damaged (then it is moved aside into held/).
    std::unique_ptr<TLpQueueClaim> Claim(const std::string& id) const;
    // Moves the messages a killed run left with their end of data perhaps sent into held/, and
    // removes temporary files older than an hour. Returns the messages moved.
    std::vector<TLpQueuedMessage> RecoverInterrupted() const;

    // A new ID: the UTC time to the second and eight random hex digits, e.g.
    // "20240305-140309-3f9a2c1b".
    static std::string NewId();
    // Letters, digits and "-" only, so an ID can never name a path.
    static bool IsValidId(const std::string& id);

private:
    std::string m_folder;
};

// A message taken by one run. The lock holds as long as this object lives.
class TLpQueueClaim {
public:
    ~TLpQueueClaim();
    TLpQueueClaim(const TLpQueueClaim&) = delete;
    TLpQueueClaim& operator=(const TLpQueueClaim&) = delete;

    const TLpQueuedMessage& Message() const { return m_message; }

    // The end of data is about to go out: from here a run that dies leaves the message to be
    // moved aside, never to be sent again. Durable before it returns.
    void MarkSending();
    // The server took it: the file goes.
    void Delivered();
    // Not taken, for a passing reason: the attempt is counted, the error and the time of the
    // next attempt written, and the message waits again.
    void Defer(const std::string& error, int64_t nextAttempt);
    // Taken for some recipients; the others, refused for now, wait for the next attempt as
    // Defer's message does.
    void DeferFor(const std::vector<std::string>& recipients, const std::string& error,
                  int64_t nextAttempt);
    // Moved into held/ with the reason, out of every later run's way.
    void Hold(const std::string& reason);

private:
    friend class TLpQueue;
    TLpQueueClaim(const TLpQueue& queue, int fd, std::string path, TLpQueuedMessage message);

    const TLpQueue& m_queue;
    int m_fd;
    std::string m_path;
    TLpQueuedMessage m_message;
    bool m_done = false;
};

}  // namespace larkpost

// The filesystem identity of the calling thread: a root run reads each home
// with the identity of the home's owner, so that nothing a user plants (a
// link that is followed, a directory swapped mid-path) shows the reader more
// than that user could read.
//
// Linux keeps the filesystem user and group ids (setfsuid, setfsgid) and the
// supplementary groups per thread. glibc's setgroups() changes every thread
// of the process, so the groups are set with the raw system call, which
// changes only the calling thread. Nothing here changes the real, effective
// or saved ids: the process stays root, only its file access is the owner's
// while a scope lives.
//
// Rules for the program:
// - Per-home collectors run inside an AsOwner scope (probes/registry's
//   collect_in sets it up); code below them needs nothing.
// - A thread started inside such a scope starts with the owner's identity
//   (the kernel copies its creator's), but only AdoptIdentity(
//   current_thread_identity()) lets it know, so that AsProgram works in it:
//   every such thread adopts the identity first (the home walk's do).
// - Whatever writes or opens the program's own files or starts a child
//   process from inside such a scope wraps that work in AsProgram (the scan
//   cache seen by collectors, run_with_timeout and run_inherited do): a child
//   started from a thread with the owner's groups would keep them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel_endpoint_cli::utils {

// A user's filesystem identity: user id, primary group and supplementary
// groups (the primary group included when the user database lists it).
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool operator==(const Owner&) const = default;
};

// The user named `user` in the user database (getpwnam_r, groups from
// getgrouplist), or none when there is no such user.
std::optional<Owner> owner_from_user_database(const std::string& user);

// The thread's identity as the scopes below left it: whether it reads as an
// owner, and the program's own identity to go back to.
struct ThreadIdentity {
    std::optional<Owner> owner;  // none: the program's own identity
    uid_t program_fsuid = 0;
    gid_t program_fsgid = 0;
    std::vector<gid_t> program_groups;
};

// The calling thread's identity, to hand to threads it starts.
ThreadIdentity current_thread_identity();

// True when the calling thread reads with an owner's identity now.
bool reading_as_owner();

// Switches the calling thread to `owner` while it lives, and back to what
// the thread had before when it ends (also when an exception leaves the
// scope). Nothing is switched when there is no owner, when the owner is
// root, or when the process is not running with effective user id 0 (an
// unprivileged run reads with its own identity, which is already the
// owner's). Scopes nest.
class AsOwner {
public:
    explicit AsOwner(const std::optional<Owner>& owner);
    ~AsOwner();
    AsOwner(const AsOwner&) = delete;
    AsOwner& operator=(const AsOwner&) = delete;

    // False when a switch was needed and could not be made; the thread's
    // identity is then unchanged and the caller must not read the home.
    bool ok() const { return error_.empty(); }
    // Why the switch failed.
    const std::string& error() const { return error_; }
    bool switched() const { return switched_; }

private:
    bool switched_ = false;
    std::string error_;
    ThreadIdentity before_;
};

// Puts the calling thread back to the program's own identity while it
// lives, when it reads as an owner; the owner's identity comes back at its
// end. Does nothing on a thread that reads as the program already.
class AsProgram {
public:
    AsProgram();
    ~AsProgram();
    AsProgram(const AsProgram&) = delete;
    AsProgram& operator=(const AsProgram&) = delete;

private:
    std::optional<ThreadIdentity> saved_;
};

// Makes a thread started by another one read as that one did: applies
// `identity` to the calling thread (its creator's, from
// current_thread_identity) and goes back to the program's identity at its
// end. ok() is false when the identity could not be applied; the thread
// must then not read anything.
class AdoptIdentity {
public:
    explicit AdoptIdentity(const ThreadIdentity& identity);
    ~AdoptIdentity();
    AdoptIdentity(const AdoptIdentity&) = delete;
    AdoptIdentity& operator=(const AdoptIdentity&) = delete;

    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    std::optional<ThreadIdentity> before_;
};

}  // namespace nimbrel_endpoint_cli::utils

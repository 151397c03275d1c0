// Per-thread filesystem identity through setfsuid, setfsgid and the raw
// setgroups system call.
#include "utils/fs_identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "utils/fs.hpp"

namespace nimbrel_endpoint_cli::utils {

namespace {

// What the scopes of this thread set; `owner` empty: the thread reads with
// the identity it had when the outermost scope began.
struct State {
    std::optional<Owner> owner;
    uid_t program_fsuid = 0;
    gid_t program_fsgid = 0;
    std::vector<gid_t> program_groups;
};

thread_local State t_state;

std::vector<gid_t> thread_groups() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int n = ::getgroups(0, nullptr);  // the calling thread's own list
        if (n <= 0) return {};
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        const int got = ::getgroups(n, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<std::size_t>(got));
            return groups;
        }
    }
    return {};
}

uid_t thread_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t thread_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// Sets the calling thread's groups, filesystem group and filesystem user,
// checking each. Towards an owner the groups go first and the user last;
// back to the program the user goes first.
bool apply(uid_t fsuid, gid_t fsgid, const std::vector<gid_t>& groups, bool to_owner, std::string* error) {
    auto set_groups = [&]() {
        // The raw call: glibc's setgroups() would change every thread.
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
            if (error != nullptr) *error = "setgroups: " + os_error_text(errno);
            return false;
        }
        return true;
    };
    auto set_ids = [&]() {
        if (to_owner) {
            ::setfsgid(fsgid);
            if (thread_fsgid() != fsgid) {
                if (error != nullptr) *error = "setfsgid failed";
                return false;
            }
            ::setfsuid(fsuid);
            if (thread_fsuid() != fsuid) {
                if (error != nullptr) *error = "setfsuid failed";
                return false;
            }
        } else {
            ::setfsuid(fsuid);
            if (thread_fsuid() != fsuid) {
                if (error != nullptr) *error = "setfsuid failed";
                return false;
            }
            ::setfsgid(fsgid);
            if (thread_fsgid() != fsgid) {
                if (error != nullptr) *error = "setfsgid failed";
                return false;
            }
        }
        return true;
    };
    return to_owner ? set_groups() && set_ids() : set_ids() && set_groups();
}

bool apply_owner(const Owner& owner, std::string* error) {
    return apply(owner.uid, owner.gid, owner.groups, true, error);
}

bool apply_program(const ThreadIdentity& id, std::string* error) {
    return apply(id.program_fsuid, id.program_fsgid, id.program_groups, false, error);
}

// What a thread reading as the program must be able to count on: going
// back to root's identity cannot fail for a thread whose effective user is
// root. When it does anyway, the program must not go on writing its own
// files with a user's identity.
[[noreturn]] void identity_lost(const std::string& error) {
    std::fprintf(stderr, "error: cannot restore the program's file-system identity: %s\n", error.c_str());
    std::abort();
}

void set_state(const ThreadIdentity& id) {
    t_state.owner = id.owner;
    t_state.program_fsuid = id.program_fsuid;
    t_state.program_fsgid = id.program_fsgid;
    t_state.program_groups = id.program_groups;
}

bool can_switch() { return ::geteuid() == 0; }

}  // namespace

std::optional<Owner> owner_from_user_database(const std::string& user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        break;
    }
    Owner owner;
    owner.uid = pw.pw_uid;
    owner.gid = pw.pw_gid;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            owner.groups = std::move(groups);
            return owner;
        }
        count = n > count ? n : count * 2;
    }
    owner.groups = {pw.pw_gid};
    return owner;
}

ThreadIdentity current_thread_identity() {
    ThreadIdentity id;
    if (t_state.owner) {
        id.owner = t_state.owner;
        id.program_fsuid = t_state.program_fsuid;
        id.program_fsgid = t_state.program_fsgid;
        id.program_groups = t_state.program_groups;
        return id;
    }
    id.program_fsuid = thread_fsuid();
    id.program_fsgid = thread_fsgid();
    id.program_groups = thread_groups();
    return id;
}

bool reading_as_owner() { return t_state.owner.has_value(); }

AsOwner::AsOwner(const std::optional<Owner>& owner) {
    if (!owner || owner->uid == 0 || !can_switch()) return;
    before_ = current_thread_identity();
    if (before_.owner == owner) return;
    std::string error;
    if (!apply_owner(*owner, &error)) {
        // Back to exactly what the thread had.
        std::string again;
        const bool back = before_.owner ? apply_owner(*before_.owner, &again) : apply_program(before_, &again);
        if (!back) identity_lost(again);
        error_ = "cannot take the identity of uid " + std::to_string(owner->uid) + ": " + error;
        return;
    }
    ThreadIdentity now = before_;
    now.owner = owner;
    set_state(now);
    switched_ = true;
}

AsOwner::~AsOwner() {
    if (!switched_) return;
    std::string error;
    const bool back = before_.owner ? apply_owner(*before_.owner, &error) : apply_program(before_, &error);
    if (!back) identity_lost(error);
    set_state(before_);
}

AsProgram::AsProgram() {
    if (!t_state.owner) return;
    ThreadIdentity now = current_thread_identity();
    std::string error;
    if (!apply_program(now, &error)) identity_lost(error);
    ThreadIdentity program = now;
    program.owner.reset();
    set_state(program);
    saved_ = std::move(now);
}

AsProgram::~AsProgram() {
    if (!saved_) return;
    std::string error;
    // The owner's identity was taken once already; should that fail now,
    // the thread would go on reading the home as root: stop instead.
    if (!apply_owner(*saved_->owner, &error)) identity_lost(error);
    set_state(*saved_);
}

AdoptIdentity::AdoptIdentity(const ThreadIdentity& identity) {
    if (!identity.owner || identity.owner->uid == 0 || !can_switch()) return;
    if (!apply_owner(*identity.owner, nullptr)) {
        ok_ = false;
        return;
    }
    set_state(identity);
    before_ = identity;
}

AdoptIdentity::~AdoptIdentity() {
    if (!before_) return;
    std::string error;
    if (!apply_program(*before_, &error)) identity_lost(error);
    ThreadIdentity program = *before_;
    program.owner.reset();
    set_state(program);
}

}  // namespace nimbrel_endpoint_cli::utils

/*
 * Creates a throwaway system account and lets one thread act with its permissions. TemporaryUser
 * supplies the identity, Own hands it files, and ThreadAs switches the thread and later restores
 * what it saved. A ThreadAs must end on the thread that made it, and before its TemporaryUser,
 * since userdel needs root.
 */
#include "support/test_user.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "support/temp_dir.h"

namespace {

constexpr auto kUnchanged = static_cast<long>(-1);

// Root's rights come first (back from the real user id), then the groups, the group and the
// user: each step gives up a right the ones before it need.
bool SetThreadIdentity(const ThreadIdentity& identity)
{
    // Only effective ids change: for user 1001 the real id stays 0, which is what lets the next
    // call return to root. A failure stops the chain with the earlier steps still in force.
    return ::syscall(SYS_setresuid, kUnchanged, 0L, kUnchanged) == 0
        && ::syscall(SYS_setgroups, static_cast<long>(identity.groups.size()), identity.groups.data()) == 0
        && ::syscall(SYS_setresgid, kUnchanged, static_cast<long>(identity.gid), kUnchanged) == 0
        && ::syscall(SYS_setresuid, kUnchanged, static_cast<long>(identity.uid), kUnchanged) == 0;
}

} // namespace

ThreadIdentity CurrentThreadIdentity()
{
    ThreadIdentity identity {::geteuid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        // The first call only counts; a failed second call returns -1, which becomes an empty
        // list.
        identity.groups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(count, identity.groups.data()))));
    }
    return identity;
}

TemporaryUser::TemporaryUser()
{
    if (::geteuid() != 0)
        return;
    static std::atomic<int> made {0};
    // The process id and counter keep names apart between parallel test binaries and within one,
    // as in lbtest4321x0.
    m_name = "lbtest" + std::to_string(::getpid()) + "x" + std::to_string(made++);
    if (RunCommand("useradd --no-create-home --user-group --shell /usr/sbin/nologin " + m_name + " >/dev/null 2>&1") != 0)
        return;
    const passwd* entry = ::getpwnam(m_name.c_str());
    if (!entry)
        return;
    // Listing only the user's own group makes the switch drop root's supplementary groups.
    m_identity = {entry->pw_uid, entry->pw_gid, {entry->pw_gid}};
    m_valid = true;
}

TemporaryUser::~TemporaryUser()
{
    if (!m_name.empty())
        RunCommand("userdel " + m_name + " >/dev/null 2>&1");
}

bool TemporaryUser::Own(const std::filesystem::path& folder) const
{
    bool ok = ::lchown(folder.c_str(), m_identity.uid, m_identity.gid) == 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ok = ::lchown(it->path().c_str(), m_identity.uid, m_identity.gid) == 0 && ok;
    return ok && !ec;
}

// The old identity is saved before the switch, so the destructor can undo even a partly failed
// one.
ThreadAs::ThreadAs(const ThreadIdentity& identity) : m_before(CurrentThreadIdentity())
{
    m_valid = SetThreadIdentity(identity);
}

ThreadAs::~ThreadAs() { SetThreadIdentity(m_before); }

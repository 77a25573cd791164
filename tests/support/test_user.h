#pragma once
// What a user without root meets, tried where the tests run as root (which passes every
// permission check): a user made for the test, and the calling thread run as that user.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// The identity a thread's permission checks go by.
struct ThreadIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The calling thread's identity.
ThreadIdentity CurrentThreadIdentity();

// A user made with useradd (no home, no group but its own) and removed with userdel. Making
// one needs root: IsValid() is false otherwise, or when useradd failed.
class TemporaryUser {
public:
    TemporaryUser();
    ~TemporaryUser();
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    bool IsValid() const { return m_valid; }
    const ThreadIdentity& Identity() const { return m_identity; }
    // Gives the user a folder and everything in it (root's own stay reachable to root).
    bool Own(const std::filesystem::path& folder) const;

private:
    std::string m_name;
    ThreadIdentity m_identity;
    bool m_valid = false;
};

// Runs the calling thread as the identity until destroyed, then as before. The other threads
// keep theirs (glibc's set*id calls would change every thread's, interrupting their waits).
// The test runs as root: a thread running as a user takes root back through its real user id.
class ThreadAs {
public:
    explicit ThreadAs(const ThreadIdentity& identity);
    ~ThreadAs();
    ThreadAs(const ThreadAs&) = delete;
    ThreadAs& operator=(const ThreadAs&) = delete;

    bool IsValid() const { return m_valid; }

private:
    ThreadIdentity m_before;
    bool m_valid = false;
};

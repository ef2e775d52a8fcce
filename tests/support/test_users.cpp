/*
 * Creates one group and three users by running groupadd and useradd, names them after this
 * process's pid and looks up their ids. Any failure leaves ready_ false with a reason in error_,
 * and the destructor deletes every name that was set.
 */
#include "tests/support/test_users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace cvpn::test {
namespace {

// Tests in other processes change the user database at the same time: its lock may be busy.
bool run(const std::string& command) {
  // Up to 20 tries spaced 250 ms apart, about five seconds in all.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    ::usleep(250000);
  }
  return false;
}

bool look_up(const std::string& name, TestUser& user) {
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return false;
  user.uid = pw->pw_uid;
  user.gid = pw->pw_gid;
  return true;
}

}  // namespace

TestUsers::TestUsers() {
  if (::geteuid() != 0) {
    error_ = "making users needs root";
    return;
  }
  // For example, pid 4711 gives group cvtg4711 and users cvta4711, cvtb4711 and cvto4711.
  std::string tag = std::to_string(::getpid());
  group_ = "cvtg" + tag;
  a_.name = "cvta" + tag;
  b_.name = "cvtb" + tag;
  outsider_.name = "cvto" + tag;
  const std::string add = "useradd --no-create-home --no-user-group --shell /usr/sbin/nologin ";
  // The chain stops at the first failing command; every name is already set, so the destructor
  // still tries all deletions.
  if (!run("groupadd " + group_) || !run(add + "--gid " + group_ + " " + a_.name) ||
      !run(add + "--gid " + group_ + " " + b_.name) || !run(add + "--gid nogroup " + outsider_.name)) {
    error_ = "groupadd/useradd failed";
    return;
  }
  struct group* g = ::getgrnam(group_.c_str());
  if (!g || !look_up(a_.name, a_) || !look_up(b_.name, b_) || !look_up(outsider_.name, outsider_)) {
    error_ = "the new users are not found";
    return;
  }
  group_id_ = g->gr_gid;
  ready_ = true;
}

TestUsers::~TestUsers() {
  for (const TestUser* u : {&a_, &b_, &outsider_})
    if (!u->name.empty()) run("userdel " + u->name);
  if (!group_.empty()) run("groupdel " + group_);
}

bool BecomeUser(const TestUser& user) {
  // setuid comes last because initgroups and setgid need the privileges it gives up.
  return ::initgroups(user.name.c_str(), user.gid) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

}  // namespace cvpn::test

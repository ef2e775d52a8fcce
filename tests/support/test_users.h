// Real local users for tests of who may reach the service: a group that stands for the
// service's group, two users in it and one outside it. Made with groupadd/useradd under names
// unique to this process and removed again when the object goes. Root only.
#pragma once

#include <sys/types.h>

#include <string>

namespace cvpn::test {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
};

class TestUsers {
 public:
  TestUsers();
  ~TestUsers();
  TestUsers(const TestUsers&) = delete;
  TestUsers& operator=(const TestUsers&) = delete;

  // False when the users could not be made (not root, tools missing); error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  const std::string& group() const { return group_; }
  gid_t group_id() const { return group_id_; }
  const TestUser& member_a() const { return a_; }
  const TestUser& member_b() const { return b_; }
  const TestUser& outsider() const { return outsider_; }

 private:
  bool ready_ = false;
  std::string error_;
  std::string group_;
  gid_t group_id_ = 0;
  TestUser a_, b_, outsider_;
};

// In a child process: takes on user's identity (its groups as the group file lists them, its
// primary group, its uid) for good. False when that fails.
bool BecomeUser(const TestUser& user);

}  // namespace cvpn::test

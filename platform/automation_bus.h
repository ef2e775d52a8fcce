// The automation server's end of the session's message bus (on Linux the D-Bus session bus).
//
// A process that serves automation connects to the bus of the session it was started in,
// owns one well-known name (one owner per bus: while another process holds the name, opening
// fails) and serves one object at one path. A method call to that object reaches the handler
// of the method it names, on the thread that runs the bus, one call at a time, with the
// caller's client name (unique per connection and never reused while the bus runs) and its
// arguments. A call whose arguments are not those a method declares is answered with the
// bad-argument error without reaching the handler, unless the method takes any arguments (then
// the handler checks them). A handler's result becomes the reply (code 0 or 1) or an error
// carrying its code and text. Introspection describes every method with its argument names
// and types, so callers that look methods up by name work.
//
// Every client that leaves the bus (closes its connection or dies) is reported once, after
// every call it made: a client is never heard from again once reported. Reports come for
// every client of the bus, also for those that never called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/event.h"

namespace cvpn::platform {

enum class BusType {
  text,          // a string
  integer,       // a signed 32-bit integer (any integer type of a call's arguments)
  count,         // an unsigned 32-bit integer
  flag,          // a boolean
  object,        // an object path
  text_list,     // a list of strings
  integer_list,  // a list of signed 32-bit integers
  any_list,      // a list of values of any type
  other,         // a value of a type not listed above (in a call's arguments only)
};

// One argument or reply value. Lists keep their items; other values keep nothing.
struct BusValue {
  BusType type = BusType::other;
  std::string text;             // text, object
  int64_t integer = 0;          // integer, count, flag
  std::vector<BusValue> items;  // the lists (the items of an any_list with their own types)
};

struct BusResult {
  unsigned code = 0;             // 0 and 1: success, values are the reply; anything else: an error
  std::string message;           // the error's text
  std::vector<BusValue> values;  // in the order and of the types the method declares
};

struct BusArg {
  std::string name;
  BusType type;
};

struct BusMethod {
  std::string interface;  // for example "com.corvane.vpn.Application"
  std::string name;
  std::vector<BusArg> in;
  std::vector<BusArg> out;
  bool any_arguments = false;  // calls with other arguments reach the handler too
  std::function<BusResult(const std::string& client, const std::vector<BusValue>& args)> handler;
};

struct BusObject {
  std::string bus_name;  // the well-known name to own
  std::string path;      // the object's path, for example "/com/corvane/vpn/Application"
  std::vector<BusMethod> methods;
  std::function<void(const std::string& client)> client_gone;
  // Called once on the serving thread, idle_ms after the bus was opened (0: never), so that a
  // process started by a call that took nothing (an introspection) can decide to end.
  int idle_ms = 0;
  std::function<void()> idle;
};

class AutomationBus {
 public:
  virtual ~AutomationBus() = default;
  // Serves calls until stop is set, then delivers the replies still queued and returns
  // nothing; returns the error when the connection to the bus ends first.
  virtual std::error_code run(Event& stop) = 0;
};

// Connects to the session bus, exports the object and takes its name. Errors:
// std::errc::no_such_file_or_directory or connection_refused when no session bus is reachable
// (its address unset, or nobody listening there); std::errc::file_exists when another
// process owns the name; other system errors of the connection.
std::error_code open_automation_bus(BusObject object, std::unique_ptr<AutomationBus>& out);

}  // namespace cvpn::platform

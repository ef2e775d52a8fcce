// The automation bus on sd-bus (libsystemd): the session bus; the object served by a plain
// object callback rather than a fixed table, so that calls with any arguments reach the methods
// that check their arguments themselves; introspection written from the method table; and the
// bus driver's NameOwnerChanged signal telling which clients left.
#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/automation_bus.h"

namespace cvpn::platform {
namespace {

// Serves one object on the session bus through sd-bus. open() connects, watches NameOwnerChanged,
// adds a catch-all object callback and only then requests the well-known name. run() drives the
// connection, polling its descriptor together with the stop event, and fires the idle callback at
// most once. on_call answers Introspect and GetAll itself, otherwise finds the method, checks the
// call signature unless the method takes any arguments, reads the arguments into BusValue trees
// capped in count and depth, runs the handler and lets reply() turn its BusResult into a return or
// an error.
constexpr size_t kMaxValues = 256;  // arguments and list items kept per level; the rest are read past
// Depth is 0 for the call's own arguments; each entered array or variant adds one. For example, in
// an argument of signature "aav" the outer array is read at 0, the inner at 1 and each variant at
// 2, and a container found at depth 3 is skipped as other.
constexpr int kMaxDepth = 3;        // lists and variants opened below the arguments

// sd-bus reports failures as negative errno values; negating gives the generic_category code
// callers compare with std::errc.
std::error_code sys_error(int negative_errno) { return {-negative_errno, std::generic_category()}; }

// The D-Bus signature used both in introspection and when appending replies; other falls through
// to "v", so it is described as a variant.
const char* signature_of(BusType t) {
  switch (t) {
    case BusType::text:
      return "s";
    case BusType::integer:
      return "i";
    case BusType::count:
      return "u";
    case BusType::flag:
      return "b";
    case BusType::object:
      return "o";
    case BusType::text_list:
      return "as";
    case BusType::integer_list:
      return "ai";
    case BusType::any_list:
      return "av";
    case BusType::other:
      break;
  }
  return "v";
}

// Only the characters that would break a double-quoted attribute or the markup itself are
// replaced; everything else is copied byte for byte.
std::string escape_xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The error name a client sees for a result code; the code itself leads the message.
const char* error_name(unsigned code) {
  // Only these four codes get a specific D-Bus error name; every other failing code is sent as the
  // generic Failed error.
  switch (code) {
    case 0x80070057:
      return SD_BUS_ERROR_INVALID_ARGS;
    case 0x80070005:
      return SD_BUS_ERROR_ACCESS_DENIED;
    case 0x80004002:
      return SD_BUS_ERROR_UNKNOWN_INTERFACE;
    case 0x8007000E:
      return SD_BUS_ERROR_LIMITS_EXCEEDED;
    default:
      return SD_BUS_ERROR_FAILED;
  }
}

// The complete type at the read position, to skip it whole.
std::string complete_type(char type, const char* contents) {
  // peek_type yields a container letter plus its contents, while sd_bus_message_skip needs the
  // full signature: 'a' with "s" gives "as", 'r' with "si" gives "(si)", 'e' with "sv" gives
  // "{sv}".
  switch (type) {
    case 'a':
      return std::string("a") + contents;
    case 'r':
      return std::string("(") + contents + ")";
    case 'e':
      return std::string("{") + contents + "}";
    default:
      return std::string(1, type);
  }
}

// Declared ahead because read_value recurses into it for the contents of arrays and variants.
int read_values(sd_bus_message* m, int depth, std::vector<BusValue>& out);

template <typename T>
int read_integer(sd_bus_message* m, char type, BusValue& v) {
  T x{};
  int r = sd_bus_message_read_basic(m, type, &x);
  v.type = BusType::integer;
  v.integer = static_cast<int64_t>(x);
  return r;
}

int read_value(sd_bus_message* m, char type, const char* contents, int depth, BusValue& v) {
  switch (type) {
    case 's':
    case 'o':
    // Signatures ('g') are kept as plain text, object paths keep their own type.
    case 'g': {
      const char* s = nullptr;
      int r = sd_bus_message_read_basic(m, type, &s);
      v.type = type == 'o' ? BusType::object : BusType::text;
      v.text = s ? s : "";
      return r;
    }
    // sd-bus reads a boolean into an int; it is stored as exactly 0 or 1.
    case 'b': {
      int b = 0;
      int r = sd_bus_message_read_basic(m, type, &b);
      v.type = BusType::flag;
      v.integer = b != 0;
      return r;
    }
    case 'y':
      return read_integer<uint8_t>(m, type, v);
    case 'n':
      return read_integer<int16_t>(m, type, v);
    case 'q':
      return read_integer<uint16_t>(m, type, v);
    case 'i':
      return read_integer<int32_t>(m, type, v);
    case 'u':
      return read_integer<uint32_t>(m, type, v);
    case 'x':
      return read_integer<int64_t>(m, type, v);
    case 't':
      return read_integer<uint64_t>(m, type, v);
    case 'a':
    case 'v':
      // Arrays of dict entries and containers at the depth limit are not opened and end up skipped
      // as other. A variant is replaced by the single value it holds; an empty one stays other.
      if (depth < kMaxDepth && contents[0] != '{') {
        int r = sd_bus_message_enter_container(m, type, contents);
        if (r < 0) return r;
        std::vector<BusValue> items;
        r = read_values(m, depth + 1, items);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (type == 'v') {
          if (!items.empty()) v = std::move(items.front());
        } else {
          // The list kind follows the element signature alone: "s" and "i" get typed lists, any
          // other element type an any_list whose items keep their own types.
          v.type = std::strcmp(contents, "s") == 0   ? BusType::text_list
                   : std::strcmp(contents, "i") == 0 ? BusType::integer_list
                                                     : BusType::any_list;
          v.items = std::move(items);
        }
        return r;
      }
      break;
    default:
      break;
  }
  // Anything not read above is skipped whole so the read position still lands on the next value.
  v.type = BusType::other;
  return sd_bus_message_skip(m, complete_type(type, contents).c_str());
}

// Reads values until peek_type reports the end of the current container (0) or an error
// (negative). Values past kMaxValues are still read, which advances the position, but are dropped.
int read_values(sd_bus_message* m, int depth, std::vector<BusValue>& out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r;
    BusValue v;
    r = read_value(m, type, contents, depth, v);
    if (r < 0) return r;
    if (out.size() < kMaxValues) out.push_back(std::move(v));
  }
}

// Writes v in the declared type, not v.type: integers are cut to 32 bits and any nonzero flag
// becomes true. On an error the open container stays open and the caller discards the message.
int append_value(sd_bus_message* m, BusType type, const BusValue& v) {
  switch (type) {
    case BusType::text:
      return sd_bus_message_append_basic(m, 's', v.text.c_str());
    case BusType::object:
      return sd_bus_message_append_basic(m, 'o', v.text.c_str());
    case BusType::integer: {
      int32_t x = static_cast<int32_t>(v.integer);
      return sd_bus_message_append_basic(m, 'i', &x);
    }
    case BusType::count: {
      uint32_t x = static_cast<uint32_t>(v.integer);
      return sd_bus_message_append_basic(m, 'u', &x);
    }
    case BusType::flag: {
      int x = v.integer != 0;
      return sd_bus_message_append_basic(m, 'b', &x);
    }
    case BusType::text_list:
    case BusType::integer_list: {
      const bool texts = type == BusType::text_list;
      int r = sd_bus_message_open_container(m, 'a', texts ? "s" : "i");
      for (size_t i = 0; r >= 0 && i < v.items.size(); ++i)
        r = append_value(m, texts ? BusType::text : BusType::integer, v.items[i]);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case BusType::any_list: {
      int r = sd_bus_message_open_container(m, 'a', "v");
      for (size_t i = 0; r >= 0 && i < v.items.size(); ++i) {
        const BusValue& item = v.items[i];
        // Each any_list item goes in a variant carrying its own signature; an item of type other
        // is written as text, using its text field.
        BusType t = item.type == BusType::other ? BusType::text : item.type;
        r = sd_bus_message_open_container(m, 'v', signature_of(t));
        if (r >= 0) r = append_value(m, t, item);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case BusType::other:
      break;
  }
  return -EINVAL;
}

// The callbacks receive this as userdata, so the object must stay where it was created;
// open_automation_bus keeps it on the heap.
class SdAutomationBus : public AutomationBus {
 public:
  explicit SdAutomationBus(BusObject object) : object_(std::move(object)) {}
  // The slots are released before the connection is flushed and closed, which stops the callbacks
  // from reaching this object.
  ~SdAutomationBus() override {
    sd_bus_slot_unref(call_slot_);
    sd_bus_slot_unref(owner_slot_);
    sd_bus_flush_close_unref(bus_);
  }

  std::error_code open() {
    int r = sd_bus_open_user(&bus_);
    // Both errors mean no session bus address is set; they are reported as
    // no_such_file_or_directory, as the interface promises.
    if (r == -ENOMEDIUM || r == -ENXIO) r = -ENOENT;  // no session bus address at all
    if (r < 0) return sys_error(r);
    // Watched before the name is taken: no client can call before its departure would be seen.
    opened_ = std::chrono::steady_clock::now();
    r = sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &SdAutomationBus::on_owner_changed,
                            this);
    // The object is added and the name requested last, so a caller that finds the name already
    // finds both handlers in place.
    if (r >= 0)
      r = sd_bus_add_object(bus_, &call_slot_, object_.path.c_str(), &SdAutomationBus::on_call, this);
    if (r >= 0) r = sd_bus_request_name(bus_, object_.bus_name.c_str(), 0);
    return r < 0 ? sys_error(r) : std::error_code();
  }

  // sd_bus_process handles at most one message per call; a positive result means more may be
  // waiting, so it loops again without blocking. The stop check follows processing, so a set stop
  // ends the loop even with messages still queued, and the final flush sends replies already
  // queued.
  std::error_code run(Event& stop) override {
    for (;;) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return sys_error(r);
      if (!is_set(stop) && idle_due()) {
        idle_fired_ = true;
        if (object_.idle) object_.idle();
      }
      if (is_set(stop)) break;
      if (r > 0) continue;
      r = wait(stop);
      if (r < 0) return sys_error(r);
    }
    int r = sd_bus_flush(bus_);
    return r < 0 ? sys_error(r) : std::error_code();
  }

 private:
  // True once idle_ms has passed since open(), only while the callback has not fired; idle_ms of 0
  // or less never fires.
  bool idle_due() const {
    return object_.idle_ms > 0 && !idle_fired_ &&
           std::chrono::steady_clock::now() >= opened_ + std::chrono::milliseconds(object_.idle_ms);
  }

  // A zero-timeout poll on the event's descriptor reads nothing, so the stop state is seen
  // repeatedly and never consumed.
  static bool is_set(Event& stop) {
    pollfd p{static_cast<int>(stop.native_handle()), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Blocks until the bus or the stop event has something, or the bus's own time-out passes.
  int wait(Event& stop) {
    // The bus deadline is an absolute monotonic time in microseconds, rounded up to whole
    // milliseconds and capped at 60 s: 1500 µs left gives 2 ms. The idle deadline gets one extra
    // millisecond so it has passed when the poll returns.
    int fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    if (fd < 0) return fd;
    if (events < 0) return events;
    uint64_t until = 0;
    int timeout_ms = -1;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t now_us =
          static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      timeout_ms =
          until <= now_us ? 0 : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
    }
    if (object_.idle_ms > 0 && !idle_fired_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          opened_ + std::chrono::milliseconds(object_.idle_ms) - std::chrono::steady_clock::now());
      int idle_ms = static_cast<int>(std::max<int64_t>(left.count() + 1, 0));
      timeout_ms = timeout_ms < 0 ? idle_ms : std::min(timeout_ms, idle_ms);
    }
    pollfd p[2] = {{fd, static_cast<short>(events), 0}, {static_cast<int>(stop.native_handle()), POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms);
    // An interrupted poll counts as a normal wake-up; run() then just processes again.
    return r < 0 && errno != EINTR ? -errno : 0;
  }

  // A new interface element starts whenever a method's interface differs from the previous
  // method's, so the table's order decides the grouping.
  std::string introspection() const {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method>\n"
        " </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Peer\">\n"
        "  <method name=\"Ping\"/>\n"
        "  <method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/></method>\n"
        " </interface>\n";
    std::string current;
    for (const BusMethod& m : object_.methods) {
      if (m.interface != current) {
        if (!current.empty()) xml += " </interface>\n";
        current = m.interface;
        xml += " <interface name=\"" + escape_xml(current) + "\">\n";
      }
      xml += "  <method name=\"" + escape_xml(m.name) + "\">\n";
      for (const BusArg& a : m.in)
        xml += "   <arg name=\"" + escape_xml(a.name) + "\" type=\"" + signature_of(a.type) +
               "\" direction=\"in\"/>\n";
      for (const BusArg& a : m.out)
        xml += "   <arg name=\"" + escape_xml(a.name) + "\" type=\"" + signature_of(a.type) +
               "\" direction=\"out\"/>\n";
      xml += "  </method>\n";
    }
    if (!current.empty()) xml += " </interface>\n";
    return xml + "</node>\n";
  }

  // The first method with the member name wins; a call without an interface matches on the name
  // alone.
  const BusMethod* find(const char* interface, const char* member) const {
    if (!member) return nullptr;
    for (const BusMethod& m : object_.methods)
      if (m.name == member && (!interface || m.interface == interface)) return &m;
    return nullptr;
  }

  // A code above 1 becomes an error whose message starts with the code in hex, for example
  // "0x80070005: denied". On success the declared out arguments are written in order; a missing
  // value is written as an empty default, and extra values are ignored.
  int reply(sd_bus_message* call, const BusMethod& method, const BusResult& result) {
    if (result.code > 1) {
      char text[64];
      std::snprintf(text, sizeof text, "0x%08X", result.code);
      std::string message = result.message.empty() ? text : std::string(text) + ": " + result.message;
      return sd_bus_reply_method_errorf(call, error_name(result.code), "%s", message.c_str());
    }
    sd_bus_message* r = nullptr;
    int rc = sd_bus_message_new_method_return(call, &r);
    for (size_t i = 0; rc >= 0 && i < method.out.size(); ++i)
      rc = append_value(r, method.out[i].type, i < result.values.size() ? result.values[i] : BusValue{});
    if (rc >= 0) rc = sd_bus_send(bus_, r, nullptr);
    sd_bus_message_unref(r);
    return rc;
  }

  // Returning 0 for anything but a method call leaves the message to sd-bus. Introspect and GetAll
  // are answered before the method table is consulted.
  static int on_call(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdAutomationBus*>(userdata);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect"))
      return sd_bus_reply_method_return(m, "s", self->introspection().c_str());
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll"))
      return sd_bus_reply_method_return(m, "a{sv}", 0);  // the object has no properties
    const BusMethod* method = self->find(interface, member);
    if (!method)
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "no method %s.%s",
                                        interface ? interface : "", member ? member : "");
    // Compares whole signatures: a method taking text and integer expects "si", and a call
    // carrying only "s" is refused with "takes (si), not (s)" before reaching the handler.
    if (!method->any_arguments) {
      std::string expected;
      for (const BusArg& a : method->in) expected += signature_of(a.type);
      const char* got = sd_bus_message_get_signature(m, 1);
      if (expected != (got ? got : ""))
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "0x80070057: %s takes (%s), not (%s)",
                                          member, expected.c_str(), got ? got : "");
    }
    std::vector<BusValue> args;
    if (read_values(m, 0, args) < 0)
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "0x80070057: unreadable arguments");
    const char* sender = sd_bus_message_get_sender(m);
    BusResult result = method->handler(sender ? sender : "", args);
    return self->reply(m, *method, result);
  }

  // Failures reading the signal are ignored. A unique name (leading ':') whose new owner is empty
  // belongs to a connection that has left.
  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdAutomationBus*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // A unique name that loses its owner is a connection that has closed.
    if (name[0] == ':' && new_owner[0] == '\0' && self->object_.client_gone) self->object_.client_gone(name);
    return 0;
  }

  BusObject object_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* call_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  std::chrono::steady_clock::time_point opened_;
  // Set once the idle callback has run, so it never runs twice.
  bool idle_fired_ = false;
};

}  // namespace

// On failure out is left untouched and the half-opened bus is destroyed here.
std::error_code open_automation_bus(BusObject object, std::unique_ptr<AutomationBus>& out) {
  auto bus = std::make_unique<SdAutomationBus>(std::move(object));
  if (std::error_code ec = bus->open()) return ec;
  out = std::move(bus);
  return {};
}

}  // namespace cvpn::platform

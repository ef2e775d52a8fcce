// The automation object and its class factory. MyCVPN runs command lines for other programs
// (one method, RunCommand, dispatch id 1); MyCF hands it out. Both count references as
// component objects do, and one server lock count (object references and factory locks
// together) keeps the hidden process alive: when it falls to zero the hidden main dialog is
// closed, which ends the process.
//
// Calls come from one thread at a time (the thread that serves the clients), as an apartment
// gives them; only MainDialog::Close may be called from elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/com_registration.h"

namespace cvpn::control {

inline constexpr unsigned kHrFalse = 1;                 // success by another route
inline constexpr unsigned kHrNoInterface = 0x80004002;  // no such interface
inline constexpr unsigned kHrPointer = 0x80004003;      // missing output
inline constexpr unsigned kHrInvalidArg = 0x80070057;
inline constexpr unsigned kHrAccessDenied = 0x80070005;
inline constexpr unsigned kHrUnexpected = 0x8000FFFF;
inline constexpr unsigned kHrOutOfMemory = 0x8007000E;
inline constexpr unsigned kHrBadIndex = 0x8002000B;     // type information index other than 0
inline constexpr unsigned kHrUnknownName = 0x80020006;  // a name the object does not have

inline constexpr int kDispIdRunCommand = 1;

enum class Iid { unknown, dispatch, class_factory, other };
// "IUnknown", "IDispatch", "IClassFactory" or their interface ids in registry form, any
// letter case; other for anything else.
Iid ParseIid(std::string_view text);

// The hidden main dialog of an automation start: it runs until closed. The desktop window
// implements it; without one a headless loop does.
class MainDialog {
 public:
  virtual ~MainDialog() = default;
  // Asks the dialog to close (its loop ends). Safe from any thread, also before it runs.
  virtual void Close() = 0;
};

// Runs one command line for the object. 0 when it ran; otherwise an error code with the reason
// in why (a caller who may not reach the service: kHrAccessDenied and the verbs' message).
using CommandLineRunner = std::function<unsigned(const std::string& line, std::string& why)>;
// The runner of the automation process: refuses a caller who may not reach the service (the
// same refusal the command-line verbs give), otherwise runs the line through the command
// runner without progress text, exactly as the window does.
unsigned RunAutomationCommandLine(const std::string& line, std::string& why);

// One argument of Invoke.
struct DispArg {
  enum class Type { text, integer, other };
  Type type = Type::other;
  std::string text;
  int64_t integer = 0;
};

class ComServer;

class MyCVPN {
 public:
  MyCVPN(const MyCVPN&) = delete;
  MyCVPN& operator=(const MyCVPN&) = delete;

  // IUnknown and IDispatch: the object with one more reference; kHrPointer without out;
  // kHrNoInterface otherwise.
  unsigned QueryInterface(Iid iid, void** out);
  // One more reference on the object and on the server lock count; the new object count.
  unsigned long AddRef();
  // One reference less on the server lock count (not below 0) and on the object, which is
  // destroyed at zero (the server forgets it); a server lock count of 0 then closes the main
  // dialog. The new object count.
  unsigned long Release();
  // Writes 1; kHrPointer without out.
  unsigned GetTypeInfoCount(unsigned* out);
  // kHrBadIndex for an index other than 0; kHrFail otherwise (no type library object: the
  // names the object has are those GetIDsOfNames knows and the bus describes).
  unsigned GetTypeInfo(unsigned index);
  // The dispatch id of each name ("RunCommand", any letter case: 1); kHrUnknownName (and -1
  // for that name) when one is unknown; kHrPointer without ids.
  unsigned GetIDsOfNames(const std::vector<std::string>& names, std::vector<int>* ids);
  // Only dispatch id 1 with exactly one text argument runs; anything else is kHrInvalidArg
  // and runs nothing. Otherwise RunCommand's result.
  unsigned Invoke(int dispid, const std::vector<DispArg>& args, std::string* why = nullptr);
  // kHrInvalidArg for a null line; otherwise runs it through the server's command runner and
  // returns 0, or the runner's error (its reason in why).
  unsigned RunCommand(const char* line, std::string* why = nullptr);

  unsigned long RefCount() const { return refs_; }

 private:
  friend class ComServer;
  explicit MyCVPN(ComServer& server) : server_(server) {}
  ~MyCVPN() = default;

  ComServer& server_;
  unsigned long refs_ = 1;
};

class MyCF {
 public:
  MyCF(const MyCF&) = delete;
  MyCF& operator=(const MyCF&) = delete;

  // IDispatch: the MyCVPN singleton (created, or with one more reference); IUnknown and
  // IClassFactory: the factory with one more reference; otherwise kHrNoInterface; kHrPointer
  // without out.
  unsigned QueryInterface(Iid iid, void** out);
  // The factory's own count; the factory is destroyed at zero.
  unsigned long AddRef();
  unsigned long Release();
  // QueryInterface for iid (aggregation is not offered).
  unsigned CreateInstance(Iid iid, void** out);
  // Lock: one more on the server lock count. Unlock: one less, and at zero the main dialog
  // closes; unlocking at zero changes nothing and returns kHrFalse.
  unsigned LockServer(bool lock);

  unsigned long RefCount() const { return refs_; }

 private:
  friend class ComServer;
  explicit MyCF(ComServer& server) : server_(server) {}
  ~MyCF() = default;

  ComServer& server_;
  unsigned long refs_ = 1;
};

// The state an automation process keeps: the server lock count, the object singleton and the
// registered factory.
class ComServer {
 public:
  ComServer(MainDialog& dialog, CommandLineRunner runner);
  // Destroys what clients left behind.
  ~ComServer();
  ComServer(const ComServer&) = delete;
  ComServer& operator=(const ComServer&) = delete;

  // Creates the factory (count 1, held by the registration) unless there is one; it is the
  // class object that clients reach.
  MyCF* RegisterClassFactory();
  // Lets go of the registration's reference to the factory.
  void RevokeClassObject();

  MyCF* Factory() const { return factory_; }
  MyCVPN* Object() const { return object_; }
  long LockCount() const { return locks_; }
  // Closes the main dialog (the process ends), as the lock count falling to zero does.
  void CloseMainDialog() { dialog_.Close(); }

 private:
  friend class MyCVPN;
  friend class MyCF;
  // A new object's first reference counts on the server lock count like every other one.
  MyCVPN* CreateObject();
  void ObjectDestroyed() { object_ = nullptr; }
  void FactoryDestroyed() { factory_ = nullptr; }
  void Lock() { ++locks_; }
  // One less (not below 0); at 0 the main dialog closes. False when it was 0 already.
  bool Unlock();

  MainDialog& dialog_;
  CommandLineRunner runner_;
  MyCF* factory_ = nullptr;
  MyCVPN* object_ = nullptr;
  long locks_ = 0;
};

}  // namespace cvpn::control

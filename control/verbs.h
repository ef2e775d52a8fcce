// The command-line verbs: words such as "client start ..." or "service install" become one
// command document sent to the service, or a service or adapter operation done right here.
// The desktop window and the automation object run the very same lines (RunCommandLine).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvpn::control {

// Results of RunVerbs. Exit codes are those the process ends with in run mode 0.
inline constexpr int kVerbsGoOn = -1;       // no process-ending verb: go on to the window
inline constexpr int kExitNothingDone = 0;  // no verb matched, too few words, or a verb failed
inline constexpr int kExitDone = 1;         // the verb was done (its command was sent)
inline constexpr int kExitUsage = 2;        // the words did not parse
inline constexpr int kExitNotSent = 3;      // the command could not reach the service

// Runs the verb in argv (argv[0] is the program name, as in main's argument vector; verb words
// are compared case-sensitively). Returns the exit code when the process should end, and
// kVerbsGoOn when it should go on to the window: no words, a portable verb, or, outside run
// mode 0, any verb that would end the process. Prints to standard error when a command cannot
// reach the service and, for "status" in run mode 0, the status text on standard output.
int RunVerbs(const std::vector<std::string>& argv);

// The document a sending verb produces for words (without the program name); nothing when the
// words name no sending verb or are too few for it. Attribute values are escaped. "statusfile"
// takes the file name as given here; RunVerbs makes it absolute first.
std::optional<std::string> VerbDocument(const std::vector<std::string>& words);

// "service W2" (exactly two words): the service host's verb (install, installstart, dinstall,
// dinstallstart, start, stop, stopuninstall, uninstall, portableoff); returns 1 done, 0 not.
// Until one is set, the verb reports that it is not available and gives 0.
using ServiceVerbHandler = std::function<int(const std::string& verb)>;
void SetServiceVerbHandler(ServiceVerbHandler handler);

// "update" (check_only false) and "checkupdate" (true). Until one is set, the verbs report
// that updates are not available.
using UpdateVerbHandler = std::function<void(bool check_only)>;
void SetUpdateVerbHandler(UpdateVerbHandler handler);

// A short description of the verbs, for a process that has no window to show.
std::string VerbUsageText();

// Splits a command line into words at blanks; text in double or single quotes stays one word
// and loses its quotes (as a shell gives the words to a started process), so both paths of
// RunCommandLine see the same words. An unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Runs one command line for the window or the automation object. With a progress text and a
// progress runner set, the runner shows it while the work runs. In run mode 0 the work starts
// this executable with the line's words and waits for it (no time limit); otherwise it runs
// RunVerbs with the words in this process. Then, unless run mode is 2 or 4, the main text
// refresher runs. Returns the started program's exit status (-1 when it could not start) or
// RunVerbs' result.
int RunCommandLine(std::wstring_view line, std::optional<std::wstring_view> progress_text = std::nullopt);

// Shows a progress text while work runs (on a thread of its own) and returns when it is done.
using ProgressRunner = std::function<void(std::wstring_view text, const std::function<void()>& work)>;
void SetProgressRunner(ProgressRunner runner);
// The window's status refresh, run after each command line.
void SetMainTextRefresher(std::function<void()> refresh);
// The program RunCommandLine starts in run mode 0; empty (the default): this executable.
void SetCommandLineProgram(std::string path);

}  // namespace cvpn::control

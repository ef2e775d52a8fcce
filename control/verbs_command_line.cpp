// The command runner: one command line of the window or the automation object, run by a new
// process of this program or, in portable and hidden modes, right here.
#include <mutex>

#include "control/run_mode.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "platform/run_program.h"

namespace cvpn::control {
namespace {

// mu guards all three fields. Readers copy a field out under the lock and call it after unlocking,
// so a runner or refresher can call a setter without blocking on the non-recursive mutex.
struct RunnerHooks {
  std::mutex mu;
  ProgressRunner progress;
  std::function<void()> refresh;
  std::string program;
};

// The static is built on first use, so the setters work whenever they are first called.
RunnerHooks& hooks() {
  static RunnerHooks h;
  return h;
}

int run_words(const std::vector<std::string>& words) {
  std::string program;
  {
    std::lock_guard lock(hooks().mu);
    program = hooks().program;
  }
  // Outside run mode 0, argv[0] is only a name, because RunVerbs skips argv[0]. In mode 0 it is
  // the program that gets started.
  const bool in_process = RunMode() != 0;
  std::vector<std::string> argv;
  argv.push_back(in_process ? "cvpn" : program.empty() ? platform::executable_path() : program);
  argv.insert(argv.end(), words.begin(), words.end());
  if (in_process) return RunVerbs(argv);
  std::error_code err;
  int status = platform::run_program(argv, err);
  // A negative status means the program could not start; it is returned as is.
  if (status < 0) traceEvent(TRACE_ERROR, "cannot start %s: %s", argv[0].c_str(), err.message().c_str());
  return status;
}

}  // namespace

// For example, ab"c d"e gives the single word "abc de", and "" gives one empty word, because
// opening a quote marks a word.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      // The word is cleared after the move because a moved-from string has an unspecified value.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

int RunCommandLine(std::wstring_view line, std::optional<std::wstring_view> progress_text) {
  const std::vector<std::string> words = SplitCommandLine(WideToUtf8(line));
  ProgressRunner progress;
  {
    std::lock_guard lock(hooks().mu);
    progress = hooks().progress;
  }
  // result stays -1 if the progress runner never calls work.
  int result = -1;
  // work captures locals by reference, so the runner must finish work before it returns.
  auto work = [&] { result = run_words(words); };
  if (progress_text && progress)
    progress(*progress_text, work);
  else
    work();
  std::function<void()> refresh;
  {
    std::lock_guard lock(hooks().mu);
    refresh = hooks().refresh;
  }
  const int mode = RunMode();
  // The refresh runs even when the command failed.
  if (refresh && mode != 2 && mode != 4) refresh();
  return result;
}

void SetProgressRunner(ProgressRunner runner) {
  std::lock_guard lock(hooks().mu);
  hooks().progress = std::move(runner);
}

void SetMainTextRefresher(std::function<void()> refresh) {
  std::lock_guard lock(hooks().mu);
  hooks().refresh = std::move(refresh);
}

void SetCommandLineProgram(std::string path) {
  std::lock_guard lock(hooks().mu);
  hooks().program = std::move(path);
}

}  // namespace cvpn::control

/*
 * Runs a program given as an argument list through run_tool, answering -1 with invalid_argument
 * for an empty list.
 */
#include "platform/linux/child_process.h"
#include "platform/run_program.h"

namespace cvpn::platform {

int run_program(const std::vector<std::string>& argv, std::error_code& err) {
  if (argv.empty()) {
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  return linux_detail::run_tool(argv, err);
}

}  // namespace cvpn::platform

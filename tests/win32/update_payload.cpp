// A small executable for the update tests to sign, tamper with and install. With an argument it
// keeps running for a while, as a program being replaced does.
#include <chrono>
#include <thread>

int main(int argc, char**) {
  if (argc > 1) std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

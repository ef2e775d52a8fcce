// The process's pseudo-random numbers: cookies, payload prefixes. One generator for the
// whole process, seeded once from the system's cryptographic random source, so an observer
// of earlier values cannot predict the next ones. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvpn {

// Fills len bytes of buf.
void random_bytes(void* buf, size_t len);

// One byte of a REGISTER_SUPER cookie: uniform in 0..254 (never 255).
uint8_t random_cookie_byte();

// The random number in front of a Twofish payload's frame: uniform in 0..32767.
uint32_t random_prefix();

}  // namespace cvpn

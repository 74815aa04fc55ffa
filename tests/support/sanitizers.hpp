// What a build with the sanitizers changes for the tests.
#pragma once

namespace test {

// AddressSanitizer holds freed memory back, in programs built as the tests
// are: their resident memory then says nothing of what they keep.
#ifdef __SANITIZE_ADDRESS__
constexpr bool resident_memory_tells = false;
#else
constexpr bool resident_memory_tells = true;
#endif

}  // namespace test

// How long a test waits for what it asserts: a reply, a log line, a record, a file's change, a
// thread reaching a point, a process's end. A wait ends the moment its condition holds, so a
// generous limit costs a passing test nothing; it only bounds how long a failing one hangs before
// it says so. It is sized for the sanitizer build on a busy two-core machine, where a request that
// does real work (a full site's setup saved, a report built) runs 20 to 30 times slower than in
// the release build, and the tests beside it share the cores.
//
// Not for waits whose time is what the test checks (a deadline the program keeps, a window in
// which something must not happen): those keep their own figures.
#pragma once

#include <chrono>

namespace tmtest {

inline constexpr std::chrono::seconds WAIT_LIMIT{120};

// The same limit in whole seconds, for clients that take a number (a socket's receive time-out).
inline constexpr int WAIT_LIMIT_S = static_cast<int>(WAIT_LIMIT.count());

}  // namespace tmtest

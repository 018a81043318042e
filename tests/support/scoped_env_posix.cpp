/*
 * POSIX backing for the environment helpers: setenv overwrites, a null value unsets, and tzset
 * re-reads TZ.
 */
#include <time.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace oru::testing {

void SetEnvironmentForTesting(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

void ReloadTimeZoneForTesting() { ::tzset(); }

}  // namespace oru::testing

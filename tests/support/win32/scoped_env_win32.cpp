// The C runtime keeps its own copy of the environment beside the process's:
// both are set, so getenv and GetEnvironmentVariableW agree.

#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "support/scoped_env.h"
#include "support/win32/wide_for_testing.h"

namespace oru::testing {

void SetEnvironmentForTesting(const char* name, const char* value) {
  const std::wstring wide_name = WideForTesting(name);
  const std::wstring wide_value = value ? WideForTesting(value) : std::wstring();
  // An empty value removes the variable from the runtime's copy.
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

void ReloadTimeZoneForTesting() { _tzset(); }

}  // namespace oru::testing

#pragma once
// Facts about the running process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oru {

// The calling thread's numeric identifier (the kernel's thread id on Linux).
uint64_t CurrentThreadId();
int CurrentProcessId();
// Full path of the running executable; empty when it cannot be found.
std::string OwnExecutablePath();
// A resource of the running executable's resource section, by type name and
// numeric id ("ICON" is the first image of icon group `id`); nullopt when it
// has none. Only Windows executables have such a section: on Linux the
// built-in data is registered with the table of platform/resources.h.
std::optional<std::string> ReadOwnResource(std::string_view type, int id);
// An environment variable; nullopt when unset.
std::optional<std::string> GetEnvironmentVariable(const char* name);

struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// Local calendar time of a Unix time in seconds.
LocalDateTime ToLocalDateTime(int64_t unix_seconds);

}  // namespace oru

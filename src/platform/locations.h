#pragma once
// Every location the installer uses, built once at start-up from the
// environment. The ORU_* variables override each default so that tests and
// the demo run inside a sandbox folder (docs/configuration.md lists them).
// Folders end in the path separator.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/security.h"

namespace oru {

struct Locations {
  // ORU_TEMP_DIR, else $TMPDIR, else /tmp. In the process's record
  // (ProcessLocations) the installer's own folder there instead, see
  // private_folder.h: every file the installer keeps in the temporary
  // folder goes below it.
  std::string temp_dir;
  std::string temp_dir_note;      // why temp_dir is a fresh folder; empty normally
  std::string registry_dir;       // ORU_REGISTRY_DIR, else /var/lib/quorvane/registry
  std::string lock_dir;           // ORU_LOCK_DIR, else temp_dir (single-instance locks)
  std::string program_files;      // ORU_PROGRAM_FILES, else /opt
  std::string program_files_x86;  // ORU_PROGRAM_FILES_X86, else program_files
  std::string common_documents;   // ORU_COMMON_DOCUMENTS, else /var/lib
  std::string local_app_data;     // ORU_LOCAL_APP_DATA, else <desktop home>/.local/share
  std::string desktop;            // ORU_DESKTOP, else <desktop home>/Desktop
  std::string system_root;        // the system drive's root: "/"
  std::string windows_dir;        // "/"
  std::string system_dir;         // "/usr/bin"
  // ORU_DISK_ROOTS (separated as PATH: ":" on Linux, ";" on Windows);
  // empty means "ask the mount table" (the drive list on Windows).
  std::vector<std::string> disk_roots;
  std::string ca_bundle;          // ORU_CA_BUNDLE; empty means the TLS library's default
  std::string resource_dir;       // ORU_RESOURCE_DIR; empty means no resource overrides
  DesktopUser desktop_user;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Builds the record from an environment lookup and the desktop user.
Locations BuildLocations(const EnvironmentLookup& getenv, const DesktopUser& user);

// An ORU_* override that is set (not empty) but names nothing the
// installer can use.
struct LocationProblem {
  std::string variable;  // "ORU_LOCK_DIR"
  std::string path;      // the value as set (one item of a list)
  std::string reason;    // "no such folder", "a file, not a folder", ...
  // "ORU_LOCK_DIR=/x cannot be used: a file, not a folder"
  std::string Describe() const;
};

// Checks every ORU_* location override that is set: folders must exist and
// be folders (the temporary, registry and lock folders also writable), each
// ORU_DISK_ROOTS item a folder, ORU_CA_BUNDLE a readable file. Creates
// nothing. Empty when every override is usable or unset.
std::vector<LocationProblem> CheckLocationOverrides(const EnvironmentLookup& getenv);

// Replaces `locations.temp_dir` by the installer's own folder in it
// (MakePrivateTempFolder), creating that folder; a fresh folder's reason
// goes to `temp_dir_note`. ProcessLocations does this when it builds.
void UsePrivateTempFolder(Locations& locations);

// The process's record, built from the real environment on first use.
const Locations& ProcessLocations();
// Replaces the process's record (tests; before other threads use it).
void SetProcessLocationsForTesting(const Locations& locations);

}  // namespace oru

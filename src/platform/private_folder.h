#pragma once
// The installer's own folder inside a shared temporary folder. An elevated
// process must not let another local user choose what it writes: a folder
// or a file that someone else created (or a link they planted) in /tmp may
// point anywhere. Everything the installer keeps in the temporary folder
// (its log folder, the staging file, report copies, the crash record,
// host-information files, package logs) lives under the folder this
// returns, and files there are opened with the *NoFollow functions of
// file_util.h.

#include <optional>
#include <string>

namespace oru {

// The name of the effective user's folder inside a shared temporary
// folder: "oru-<uid>".
std::string PrivateFolderName(unsigned uid);

// True when only the effective user (and root) can change what `path`
// names: a real folder (not a link) owned by the effective user that group
// and others cannot write, below folders that are owned by root or the
// effective user and either not writable by others or sticky.
bool IsPrivateFolder(const std::string& path);

struct PrivateTempFolder {
  std::string path;  // ends in the separator
  // Empty, or why the usual folder was not used (for the log).
  std::string note;
};

// The folder the process keeps its temporary files in:
//  - `temp_dir` itself when it is private already (IsPrivateFolder: a
//    sandbox or a per-user TMPDIR);
//  - else <temp_dir>/oru-<euid>/, created with mode 0700, or reused when it
//    exists as the effective user's own folder with mode 0700;
//  - else (it exists but is a link, someone else's, or open to others) a
//    fresh <temp_dir>/oru-<euid>-XXXXXX/ and `note` names the refused one.
// nullopt when no folder could be created.
std::optional<PrivateTempFolder> MakePrivateTempFolder(const std::string& temp_dir);

}  // namespace oru

/*
 * Stores the run-state record as a small XML file with a config root and one child element per
 * string field. A single name-to-member table drives both reading and writing, so both directions
 * always use the same element names. Every file access runs under one process-wide mutex. The
 * resume flag is never stored: it is derived from Status on each read. In fork mode, or with an
 * empty path, writes and deletes leave the file alone.
 */
#include "config/run_state.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "config/product_config.h"
#include "config/xml_document.h"
#include "platform/file_util.h"

namespace oru {
namespace {

// The file has two writers (the window's download thread and the main
// package's download worker); one lock keeps their replacements in order.
// Readers take it too: on Windows a file held open cannot be replaced.
std::mutex& RunStateFileMutex() {
  // A function-local static is constructed once, thread-safely, on first use, so any thread can
  // call this before any other setup.
  static std::mutex mu;
  return mu;
}

using Field = std::string RunState::*;
// The order here is the element order in the written file. Reading matches by name, so a file may
// list the elements in any order.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"Status", &RunState::Status},
    {"JoinExp", &RunState::JoinExp},
    {"SelectLang", &RunState::SelectLang},
    {"InstallPath", &RunState::InstallPath},
    {"AgreeExtInstall", &RunState::AgreeExtInstall},
    {"TmpPackagePath", &RunState::TmpPackagePath},
};

bool ReadFields(const std::string& path, RunState* state) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  XmlDocument doc;
  // The config element must be the root: a config nested under another root fails, as the tests
  // show.
  if (!doc.SetDoc(bytes) || !FindElemPath(doc, {"config"})) return false;
  const auto children = ReadChildTexts(doc);
  for (const auto& [name, field] : kFields) {
    const auto it = children.find(name);
    // A field whose element is absent keeps its earlier value. When a name repeats, the tests show
    // that the first element wins.
    if (it != children.end()) state->*field = it->second;
  }
  std::string& install_path = state->InstallPath;
  // The separator is appended only when missing, so "/opt/x" becomes "/opt/x" plus the separator,
  // and an empty path stays empty.
  if (!install_path.empty() && install_path.back() != kPathSeparator) install_path += kPathSeparator;
  return true;
}

std::optional<std::string> BuildDocument(const RunState& state) {
  XmlDocument doc;
  doc.SetDoc(std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  if (!doc.AddElem("config") || !doc.IntoElem()) return std::nullopt;
  for (const auto& [name, field] : kFields) {
    if (!doc.AddElem(name, state.*field)) return std::nullopt;
  }
  // The document is built in memory before any lock is taken, and the caller writes the text.
  return doc.GetDocUtf8();
}

}  // namespace

bool ReadRunConfig(const std::string& path, RunState* state) {
  bool read = false;
  if (!path.empty()) {
    Log(kLogInfo, "[INFO] ReadRunConfig");
    std::lock_guard<std::mutex> lock(RunStateFileMutex());
    read = ReadFields(path, state);
  }
  // This runs even when the path is empty or the read fails, so resume always reflects whatever
  // Status holds. Per the tests, " 1", "01" and "1x" count as 1, while "11" and "-1" do not.
  state->resume = ParseLeadingInteger(state->Status).value_or(0) == 1;
  return read;
}

bool WriteRunConfig(const std::string& path, const RunState& state, bool fork) {
  if (fork || path.empty()) return false;
  Log(kLogInfo, "[INFO] WriteRunConfig");
  // Building happens outside the lock, which keeps the locked section down to the file
  // replacement.
  const std::optional<std::string> text = BuildDocument(state);
  if (!text) return false;
  std::lock_guard<std::mutex> lock(RunStateFileMutex());
  // Per the tests, a failed replacement leaves the earlier file intact and leaves no temporary
  // file behind.
  return WriteFileAtomically(path, *text);
}

bool DeleteRunConfig(const std::string& path, RunState* state, bool fork) {
  // resume is cleared before the early return, so a fork-mode call or an empty path still clears
  // it.
  state->resume = false;
  if (fork || path.empty()) return false;
  std::lock_guard<std::mutex> lock(RunStateFileMutex());
  // A file that is already gone counts as success, so deleting twice returns true both times.
  return RemoveFile(path) || !PathExists(path);
}

}  // namespace oru

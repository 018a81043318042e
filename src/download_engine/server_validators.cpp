/*
 * Keeps the first answer's size and validators and judges every later answer against them under
 * one mutex; it also turns the facts into and out of the line-based resume text. Reset must come
 * first for each download. Judge then runs once per answer. Once any answer, or MarkChanged,
 * records a change, the verdict sticks until the next Reset. Validators from the resume record,
 * passed to Reset, take precedence over what each address reported, and only they feed
 * IfRangeValue.
 */
#include "download_engine/server_validators.h"

#include <cstdlib>
#include <sstream>

namespace ns_PEM {
namespace {

constexpr size_t kMaxValidatorText = 1024;

// An empty side means the validator was not sent, so only two known, unequal texts count as a
// difference.
bool Differs(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }

// Rejects control bytes and DEL, so a value can never carry a newline into the encoded record and
// split it into extra lines; bytes above 0x7f pass.
bool Printable(const std::string& text) {
  if (text.size() > kMaxValidatorText) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string EncodeServerFacts(const ServerFacts& facts) {
  std::string text = "size=" + std::to_string(facts.total) + "\n";
  // An empty ETag counts as printable, so an etag line with no value is still written; a rejected
  // value drops only its own line.
  if (Printable(facts.etag)) text += "etag=" + facts.etag + "\n";
  if (Printable(facts.last_modified)) text += "last-modified=" + facts.last_modified + "\n";
  return text;
}

std::optional<ServerFacts> DecodeServerFacts(const std::string& text) {
  ServerFacts facts;
  bool has_size = false;
  std::istringstream in(text);
  // Unknown keys are skipped and a repeated key keeps its last value, but a single line without
  // '=' rejects the whole text.
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (!Printable(value)) return std::nullopt;
    if (key == "size") {
      char* end = nullptr;
      const long long size = std::strtoll(value.c_str(), &end, 10);
      // The whole value must parse: for "12a" strtoll stops at 'a', and "" parses nothing, so both
      // fail, as does "-1".
      if (value.empty() || *end != '\0' || size < 0) return std::nullopt;
      facts.total = size;
      has_size = true;
    } else if (key == "etag") {
      facts.etag = value;
    } else if (key == "last-modified") {
      facts.last_modified = value;
    }
  }
  // Empty text has no lines and so no size, which rejects it.
  if (!has_size) return std::nullopt;
  return facts;
}

void CServerValidators::Reset(int64_t total, const ServerFacts& stored) {
  std::lock_guard lock(mu_);
  total_ = total;
  stored_ = stored;
  // The stored size is never used: the caller's total replaces it, and first_ starts from the
  // stored validators so Expected reports them on a resume.
  stored_.total = total;
  first_ = stored_;
  per_address_.clear();
  changed_ = false;
  changed_to_ = {};
}

bool CServerValidators::Judge(const std::string& address, const ServerFacts& seen) {
  std::lock_guard lock(mu_);
  if (changed_) return false;
  const bool size_differs = seen.total > 0 && total_ > 0 && seen.total != total_;
  // Creates an empty entry the first time an address answers.
  ServerFacts& known = per_address_[address];
  // Stored validators bind every address. Without them, each address is compared only with what it
  // sent before: b may answer "x9" after a sent "e1", but b sending "x8" next is a change.
  const std::string& etag = !stored_.etag.empty() ? stored_.etag : known.etag;
  const std::string& modified = !stored_.last_modified.empty() ? stored_.last_modified : known.last_modified;
  if (size_differs || Differs(etag, seen.etag) || Differs(modified, seen.last_modified)) {
    changed_ = true;
    changed_to_ = seen;
    return false;
  }
  if (known.etag.empty()) known.etag = seen.etag;
  if (known.last_modified.empty()) known.last_modified = seen.last_modified;
  // When nothing was stored, first_ takes the first accepted answer that carries either validator,
  // from whichever address.
  if (first_.etag.empty() && first_.last_modified.empty()) {
    first_.etag = seen.etag;
    first_.last_modified = seen.last_modified;
  }
  return true;
}

void CServerValidators::MarkChanged(const ServerFacts& seen) {
  std::lock_guard lock(mu_);
  // Keeps the first recorded change; later calls do not overwrite it.
  if (changed_) return;
  changed_ = true;
  changed_to_ = seen;
}

bool CServerValidators::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

ServerFacts CServerValidators::Expected() const {
  std::lock_guard lock(mu_);
  ServerFacts facts = first_;
  facts.total = total_;
  return facts;
}

ServerFacts CServerValidators::ChangedTo() const {
  std::lock_guard lock(mu_);
  return changed_to_;
}

std::string CServerValidators::IfRangeValue() const {
  std::lock_guard lock(mu_);
  // A weak ETag may not be used with If-Range (the server would send the
  // whole file every time).
  const bool strong_etag = !stored_.etag.empty() && stored_.etag.rfind("W/", 0) != 0;
  return strong_etag ? stored_.etag : stored_.last_modified;
}

}  // namespace ns_PEM

/*
 * Turns named events with typed properties into JSON records, holds them in a bounded in-memory
 * queue, and posts them in gzip and base64 batches to the first collector URL that answers 200.
 * Track checks the input, merges it over the super properties into one record and pushes it into
 * RecordQueue; Flush takes up to 30 of the oldest records, sends them without the queue lock and
 * puts them back on failure. The staging file is read once, lazily, into the front of the queue by
 * the first Flush or Persist and then emptied; Persist and Shutdown write the whole queue back to
 * it. Locks are taken flush lock first, then queue lock. Shutdown waits for a running flush by
 * retrying a try-lock, woken through a stop_source whenever a flush ends, then persists and drops
 * the process-wide instance.
 */
#include "telemetry/analytics_client.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <utility>

#include "common/url.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "server_api/curl_transport.h"

namespace qv_analytics {

namespace {

// Push drops the oldest record beyond this count; staging reads and put-backs only fill free
// slots.
constexpr size_t kQueueCapacity = 100;
constexpr size_t kBatchSize = 30;
// These limits count bytes, not characters: 8192 two-byte characters would exceed the text limit.
constexpr size_t kMaxTextBytes = 8192;
constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxDistinctIdBytes = 255;
constexpr const char* kUserAgent = "QvAnalytics CPP SDK 0.8";
// Covers the whole transfer; a flush that tries every URL can take this once per URL.
constexpr std::chrono::milliseconds kSendTimeout{3000};
constexpr std::chrono::milliseconds kDefaultShutdownBound{5000};

// Allocated and never freed, so it stays usable for diagnostics written during static destruction.
std::mutex& DiagnosticMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::function<void(const std::string&)>& DiagnosticSinkSlot() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}

// The sink runs with the mutex held, so calls into it are serialized; a sink that writes a
// diagnostic or replaces the sink would deadlock on this non-recursive mutex.
void Diagnostic(const std::string& line) {
  std::lock_guard lock(DiagnosticMutex());
  const std::function<void(const std::string&)>& sink = DiagnosticSinkSlot();
  if (sink) {
    sink(line);
    return;
  }
  std::cerr << line << std::endl;
}

std::string QuoteText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The classic locale keeps '.' as the decimal point; default stream precision gives six
// significant digits, so 3.14159265 is written as 3.14159.
std::string FormatNumber(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Milliseconds are padded to three digits: 5 ms gives ".005".
std::string FormatLocalTime(int64_t seconds, int milliseconds) {
  const oru::LocalDateTime local = oru::ToLocalDateTime(seconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.year, local.month, local.day,
                local.hour, local.minute, local.second, milliseconds);
  return QuoteText(buffer);
}

bool InRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  // Reads past the end as 0, which is never a continuation byte, so a sequence cut off by the end
  // of the string yields 0.
  const auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = at(0);
  const auto cont = [&](size_t k) { return InRange(at(k), 0x80, 0xBF); };
  // C0 and C1 are excluded because they could only start overlong two-byte forms; "é" (C3 A9)
  // gives 2.
  if (InRange(c, 0xC2, 0xDF)) return cont(1) ? 2 : 0;
  // After E0 the second byte must be A0-BF, otherwise the sequence would be an overlong encoding.
  if (c == 0xE0) return InRange(at(1), 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (InRange(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // After ED the second byte is limited to 80-9F so the surrogate range U+D800-U+DFFF is refused:
  // ED A0 80 gives 0.
  if (c == 0xED) return InRange(at(1), 0x80, 0x9F) && cont(2) ? 3 : 0;
  // F0 needs 90-BF to avoid overlong forms; F4 below needs 80-8F so nothing above U+10FFFF passes.
  if (c == 0xF0) return InRange(at(1), 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (InRange(c, 0xF1, 0xF3)) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return InRange(at(1), 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length is checked before encoding; either failure logs the full value and rejects the property.
bool CheckTextProperty(const std::string& key, const std::string& value) {
  if (value.size() > kMaxTextBytes) {
    Diagnostic("String property '" + key + "' is too long, value: " + value);
    return false;
  }
  if (!IsValidText(value)) {
    Diagnostic("String property '" + key + "' is not valid UTF-8 string, value: " + value);
    return false;
  }
  return true;
}

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_'; }

// The first byte must be a letter, '$' or '_'; later bytes may also be digits, so "a9" and "$time"
// pass and "9a" fails.
bool CheckName(const std::string& name, const std::string& label) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    Diagnostic("The " + label + " is empty or too long, max length is 100");
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!IsNameStart(c) && !(i > 0 && c >= '0' && c <= '9')) {
      Diagnostic("The " + label + " need to be a valid variable name.");
      return false;
    }
  }
  return true;
}

bool CheckDistinctId(const std::string& id) {
  if (id.empty()) {
    Diagnostic("The Distinct ID is empty.");
    return false;
  }
  if (id.size() > kMaxDistinctIdBytes) {
    Diagnostic("The Distinct ID is too long, max length is 255.");
    return false;
  }
  return true;
}

// Whole input at once, output in 32 KiB steps.
bool Gzip(const std::string& input, std::string& output) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Diagnostic("deflateInit2 failed while compressing.");
    return false;
  }
  // zlib's input pointer is non-const by API; deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char chunk[32768];
  int code = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    // Z_FINISH is repeated until Z_STREAM_END; Z_OK and Z_BUF_ERROR just mean the 32 KiB chunk
    // filled up and more output is pending.
    code = deflate(&stream, Z_FINISH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (code == Z_OK || code == Z_BUF_ERROR);
  const std::string message = stream.msg != nullptr ? stream.msg : "";
  deflateEnd(&stream);
  if (code != Z_STREAM_END) {
    Diagnostic("Exception during zlib compression: (" + std::to_string(code) + ") " + message);
    return false;
  }
  output = std::move(out);
  return true;
}

// Standard alphabet with '=' padding; "Ma" gives the group 0x4D6100, whose sextets 19, 22 and 4
// read "TWE", plus one '='.
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size: every started 3-byte group becomes 4 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 0x3F] : '=';
  }
  return out;
}

// Returning the full byte count tells curl every byte was taken; any other value would fail the
// transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Set by AbortSends: posts in progress end at their next progress call.
std::atomic<bool> g_sends_aborted{false};

// A non-zero return makes curl abort the transfer, so curl_easy_perform fails and the post returns
// -1.
int AbortWhenAsked(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_sends_aborted.load() ? 1 : 0;
}

// One POST; the HTTP status, or -1 with the transfer error as `answer`.
long PostToCollector(const std::string& url, const std::string& body, std::string& answer) {
  if (g_sends_aborted.load()) {
    answer = "sends aborted";
    return -1;
  }
  oru::CurlEasyHandle handle = oru::NewCurlEasyHandle();
  if (!handle) {
    answer = "cannot create a transfer handle";
    return -1;
  }
  CURL* curl = handle.get();
  // Shared options go first; the options set below replace any the shared call set for the same
  // keys.
  oru::SetSharedTransportOptions(curl);
  // Zeroed so an empty buffer can be told apart from a message curl wrote.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the fields here, so `body` must outlive curl_easy_perform, which it does as
  // the caller's reference.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // An explicit size keeps curl from taking the body as a C string.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kSendTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Without turning progress on, curl never calls AbortWhenAsked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenAsked);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    answer = error[0] != '\0' ? error : curl_easy_strerror(code);
    return -1;
  }
  long status = 0;
  // Any HTTP status is returned as is, such as 500; the caller counts only 200 as sent, and -1 is
  // never a status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool IsRecordLine(const std::string& line) { return !line.empty() && line.front() == '{' && line.back() == '}'; }

// 100 records of at most a few hundred KiB each.
constexpr size_t kMaxStagingBytes = 64u << 20;

class RecordQueue {
 public:
  // The URLs are tried in their given order on every send.
  RecordQueue(std::string staging_path, std::vector<std::string> urls)
      : staging_path_(std::move(staging_path)), urls_(std::move(urls)) {}

  // At capacity a push evicts the oldest: with 100 queued, the 101st push drops the first record.
  void Push(std::string record) {
    std::lock_guard lock(queue_mutex_);
    records_.push_back(std::move(record));
    if (records_.size() > kQueueCapacity) records_.pop_front();
  }

  bool Flush();
  // Persists under the queue lock (after a pending staging read).
  void Persist();

  size_t Size() {
    std::lock_guard lock(queue_mutex_);
    return records_.size();
  }

  // Exposed so Shutdown can try-lock it and keep it held while persisting.
  std::mutex& flush_mutex() { return flush_mutex_; }

 private:
  void ReadStagingLocked();
  void PutBackLocked(std::vector<std::string>& batch);
  bool SendBatch(std::vector<std::string>& batch);

  const std::string staging_path_;
  const std::vector<std::string> urls_;
  std::mutex flush_mutex_;  // taken before queue_mutex_
  std::mutex queue_mutex_;
  std::deque<std::string> records_;
  // True until the staging file has been read once, by whichever of Flush or Persist comes first.
  bool staging_pending_ = true;
};

// Staged records are older than anything pushed this run, so they go to the front; with 90 queued
// and 30 staged lines only the last 10 lines are taken.
void RecordQueue::ReadStagingLocked() {
  if (!staging_pending_) return;
  staging_pending_ = false;
  // min keeps the subtraction from wrapping if the queue ever held more than the capacity.
  const size_t free = kQueueCapacity - std::min(records_.size(), kQueueCapacity);
  std::string text;
  // Never through a link planted under the name; an oversized file is not ours.
  if (free > 0 && oru::ReadFileNoFollow(staging_path_, text, kMaxStagingBytes)) {
    std::vector<std::string> lines = ParseStagingText(text, free);
    records_.insert(records_.begin(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  // Read records live in the queue now; a crash before Persist loses them
  // rather than sending them twice.
  oru::WritePrivateFileAtomically(staging_path_, {});
}

// Only the newest records of the batch that still fit go back, in order.
void RecordQueue::PutBackLocked(std::vector<std::string>& batch) {
  // With 95 records pushed during a failed send and a batch of 30, only 5 slots are free, so the
  // last 5 of the batch go back to the front and the 25 oldest are lost.
  const size_t free = kQueueCapacity - std::min(records_.size(), kQueueCapacity);
  const size_t keep = std::min(free, batch.size());
  records_.insert(records_.begin(), std::make_move_iterator(batch.end() - static_cast<std::ptrdiff_t>(keep)),
                  std::make_move_iterator(batch.end()));
}

// Joins the records into a JSON array, encodes it once and reuses the body for every URL; the
// answer of the last failed post is what gets logged, and an empty URL list logs an empty answer.
bool RecordQueue::SendBatch(std::vector<std::string>& batch) {
  std::string array = "[";
  for (size_t i = 0; i < batch.size(); ++i) array += (i > 0 ? "," : "") + batch[i];
  array += "]";
  std::string body;
  if (!EncodeBatch(array, body)) return false;
  std::string answer;
  for (const std::string& url : urls_) {
    answer.clear();
    if (PostToCollector(url, body, answer) == 200) return true;
    // Once sends are aborted the remaining URLs would fail at once, so they are not tried.
    if (g_sends_aborted.load()) break;
  }
  Diagnostic("QvAnalytics SDK send failed: " + answer);
  return false;
}

// The flush lock serializes flushes; the queue lock is dropped during the network send so Track
// can keep pushing. With 45 queued, 30 are sent and 15 stay.
bool RecordQueue::Flush() {
  std::lock_guard flush_lock(flush_mutex_);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(queue_mutex_);
    ReadStagingLocked();
    if (records_.empty()) return true;
    const size_t n = std::min(kBatchSize, records_.size());
    batch.assign(std::make_move_iterator(records_.begin()),
                 std::make_move_iterator(records_.begin() + static_cast<std::ptrdiff_t>(n)));
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool sent = false;
  // An exception from encoding or sending counts as a failed send, so the batch is still put back.
  try {
    sent = SendBatch(batch);
  } catch (const std::exception& e) {
    Diagnostic(std::string("Exception when flush failed: (") + e.what() + ") ");
  }
  if (sent) return true;
  std::lock_guard lock(queue_mutex_);
  PutBackLocked(batch);
  return false;
}

// Reads a pending staging file first so its records are merged, not overwritten; each record is
// written with a CR LF end, which ParseStagingText strips. It does not take the flush lock, so a
// batch being sent is not in the file.
void RecordQueue::Persist() {
  std::lock_guard lock(queue_mutex_);
  ReadStagingLocked();
  std::string text;
  for (const std::string& record : records_) text += record + "\r\n";
  if (!oru::WritePrivateFileAtomically(staging_path_, text)) {
    Diagnostic("QvAnalytics SDK cannot write the staging file " + staging_path_);
  }
}

class EventClient {
 public:
  EventClient(std::string staging_path, std::vector<std::string> urls, std::string distinct_id, oru::Clock& clock)
      : distinct_id_(std::move(distinct_id)), clock_(clock), queue_(std::move(staging_path), std::move(urls)) {
    // AddSuperProperties may replace these, since SetValue overwrites an existing key.
    super_properties_.SetText("$lib", "cpp");
    super_properties_.SetText("$lib_version", "0.8");
  }

  // Values are copied as they are, without checking them again.
  void AddSuperProperties(const PropertiesNode& properties) {
    std::lock_guard lock(super_mutex_);
    for (const auto& [key, value] : properties.entries()) super_properties_.SetValue(key, value);
  }

  bool Track(const std::string& event_name, const PropertiesNode& properties);

  // The stop is requested under waiter_mutex_ so it cannot race a waiter replacing flush_done_.
  bool Flush() {
    const bool sent = queue_.Flush();
    std::lock_guard lock(waiter_mutex_);
    flush_done_.request_stop();
    return sent;
  }

  bool WaitForFlushLock(std::chrono::milliseconds bound, oru::Clock& clock);
  RecordQueue& queue() { return queue_; }

 private:
  std::string BuildRecord(const std::string& event_name, const PropertiesNode& properties);

  const std::string distinct_id_;
  oru::Clock& clock_;
  std::mutex super_mutex_;
  PropertiesNode super_properties_;
  RecordQueue queue_;
  std::mutex waiter_mutex_;
  std::stop_source flush_done_;  // requested whenever a flush ends
};

// Every key must be a valid name; "$time" must be a DateTime and "$project" a Text, e.g. "$time"
// set as an Integer rejects the event.
bool CheckEventProperties(const PropertiesNode& properties) {
  for (const auto& [key, value] : properties.entries()) {
    if (!CheckName(key, "Property Key")) return false;
    if (key == "$time" && value.kind() != PropertyValue::Kind::DateTime) {
      Diagnostic("The property '$time' should be DateTime type.");
      return false;
    }
    if (key == "$project" && value.kind() != PropertyValue::Kind::Text) {
      Diagnostic("The property '$project' should be String type.");
      return false;
    }
  }
  return true;
}

// Event properties override super properties. "$time" and "$project" are lifted out of the
// properties to the record's "time" and "project"; the record's keys come out sorted because
// ObjectNode is a std::map.
std::string EventClient::BuildRecord(const std::string& event_name, const PropertiesNode& properties) {
  utils::ObjectNode merged;
  {
    std::lock_guard lock(super_mutex_);
    merged = super_properties_;
  }
  for (const auto& [key, value] : properties.entries()) merged.SetValue(key, value);
  utils::ObjectNode record;
  int64_t time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  if (const PropertyValue* t = merged.Find("$time")) {
    // For a DateTime of 100 s and 250 ms the record time is 100250.
    time_ms = t->seconds() * 1000 + t->milliseconds();
    merged.Remove("$time");
  }
  if (const PropertyValue* project = merged.Find("$project")) {
    record.SetText("project", project->text());
    merged.Remove("$project");
  }
  utils::ObjectNode lib;
  lib.SetText("$lib", "cpp");
  lib.SetText("$lib_method", "code");
  lib.SetText("$lib_version", "0.8");
  record.SetText("distinct_id", distinct_id_);
  record.SetText("event", event_name);
  record.SetObject("lib", lib);
  record.SetObject("properties", merged);
  record.SetInteger("time", time_ms);
  record.SetText("type", "track");
  return record.ToJson();
}

// Properties are checked before the name; the record is only queued here, never sent.
bool EventClient::Track(const std::string& event_name, const PropertiesNode& properties) {
  if (!CheckEventProperties(properties)) return false;
  if (!CheckName(event_name, "Event Name")) return false;
  queue_.Push(BuildRecord(event_name, properties));
  return true;
}

// The flush lock within `bound`; woken early whenever a flush ends.
bool EventClient::WaitForFlushLock(std::chrono::milliseconds bound, oru::Clock& clock) {
  const auto deadline = clock.NowTicks() + bound;
  while (true) {
    std::stop_token woken;
    {
      std::lock_guard lock(waiter_mutex_);
      flush_done_ = std::stop_source();
      woken = flush_done_.get_token();
    }
    if (queue_.flush_mutex().try_lock()) return true;
    const auto remaining = deadline - clock.NowTicks();
    if (remaining <= std::chrono::milliseconds::zero()) return false;
    clock.SleepFor(remaining, woken);
  }
}

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers keep the instance alive while they use it.
std::shared_ptr<EventClient>& InstanceSlot() {
  static std::shared_ptr<EventClient> instance;
  return instance;
}

// Returns a copy, so a caller keeps its client alive even after Shutdown empties the slot.
std::shared_ptr<EventClient> Instance() {
  std::lock_guard lock(InstanceMutex());
  return InstanceSlot();
}

}  // namespace

void SetDiagnosticSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard lock(DiagnosticMutex());
  DiagnosticSinkSlot() = std::move(sink);
}

// --- PropertyValue

PropertyValue PropertyValue::FromNumber(double value) {
  // Each factory starts from the default (kind Integer, zero payloads) and sets the kind and one
  // payload field.
  PropertyValue v;
  v.kind_ = Kind::Number;
  v.number_ = value;
  return v;
}

PropertyValue PropertyValue::FromInteger(int64_t value) {
  PropertyValue v;
  v.kind_ = Kind::Integer;
  v.integer_ = value;
  return v;
}

PropertyValue PropertyValue::FromText(std::string value) {
  PropertyValue v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(value);
  return v;
}

PropertyValue PropertyValue::FromTextList(std::vector<std::string> values) {
  PropertyValue v;
  v.kind_ = Kind::TextList;
  v.list_ = std::move(values);
  return v;
}

PropertyValue PropertyValue::FromDateTime(int64_t seconds, int milliseconds) {
  PropertyValue v;
  v.kind_ = Kind::DateTime;
  // The seconds share the integer field, so integer() and seconds() read the same value.
  v.integer_ = seconds;
  v.milliseconds_ = milliseconds;
  return v;
}

PropertyValue PropertyValue::FromBoolean(bool value) {
  PropertyValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = value;
  return v;
}

PropertyValue PropertyValue::FromObject(const utils::ObjectNode& object) {
  PropertyValue v;
  v.kind_ = Kind::Object;
  // The object is copied once into a const shared node; copies of this value share it.
  v.object_ = std::make_shared<const utils::ObjectNode>(object);
  return v;
}

// A TextList of x and y gives ["x","y"]; "null" is reached only for a kind value outside the
// enumerators.
std::string PropertyValue::ToJson() const {
  switch (kind_) {
    case Kind::Number: return FormatNumber(number_);
    case Kind::Integer: return std::to_string(integer_);
    case Kind::Text: return QuoteText(text_);
    case Kind::TextList: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) out += (i > 0 ? "," : "") + QuoteText(list_[i]);
      return out + "]";
    }
    case Kind::DateTime: return FormatLocalTime(integer_, milliseconds_);
    case Kind::Boolean: return boolean_ ? "true" : "false";
    case Kind::Object: return object_ ? object_->ToJson() : "{}";
  }
  return "null";
}

// --- ObjectNode

namespace utils {

// insert_or_assign replaces the value of an existing key and keeps the map's key order.
void ObjectNode::SetValue(const std::string& key, PropertyValue value) { entries_.insert_or_assign(key, std::move(value)); }
void ObjectNode::SetNumber(const std::string& key, double value) { SetValue(key, PropertyValue::FromNumber(value)); }
void ObjectNode::SetInteger(const std::string& key, int64_t value) { SetValue(key, PropertyValue::FromInteger(value)); }
void ObjectNode::SetBoolean(const std::string& key, bool value) { SetValue(key, PropertyValue::FromBoolean(value)); }
void ObjectNode::SetDateTime(const std::string& key, int64_t seconds, int milliseconds) {
  SetValue(key, PropertyValue::FromDateTime(seconds, milliseconds));
}
void ObjectNode::SetObject(const std::string& key, const ObjectNode& value) {
  SetValue(key, PropertyValue::FromObject(value));
}

bool ObjectNode::SetText(const std::string& key, const std::string& value) {
  SetValue(key, PropertyValue::FromText(value));
  return true;
}

bool ObjectNode::SetTextList(const std::string& key, const std::vector<std::string>& values) {
  SetValue(key, PropertyValue::FromTextList(values));
  return true;
}

bool ObjectNode::Remove(const std::string& key) { return entries_.erase(key) > 0; }

const PropertyValue* ObjectNode::Find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Keys are written without escaping; {"a":1,"b":"x"} is the form for an Integer and a Text.
std::string ObjectNode::ToJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":" + value.ToJson();
  }
  return out + "}";
}

}  // namespace utils

// --- PropertiesNode

bool PropertiesNode::SetText(const std::string& key, const std::string& value) {
  // The key keeps its earlier value when the text is rejected.
  if (!CheckTextProperty(key, value)) return false;
  return ObjectNode::SetText(key, value);
}

// Every element is checked before anything is stored, so a rejected list leaves the key unchanged.
bool PropertiesNode::SetTextList(const std::string& key, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (!CheckTextProperty(key, value)) return false;
  }
  return ObjectNode::SetTextList(key, values);
}

// Control bytes other than tab, LF and CR fail, and so does 0x7F, which is neither printable nor a
// UTF-8 lead byte; a lone 0x80 fails too.
bool IsValidText(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r' || InRange(c, 0x20, 0x7E)) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The deque is a sliding window of the newest matches: five record lines with max_records 3 return
// the third to the fifth. Lines that do not look like a record are skipped, and a last line
// without LF is still read.
std::vector<std::string> ParseStagingText(const std::string& text, size_t max_records) {
  std::deque<std::string> lines;
  size_t start = 0;
  while (start < text.size() && max_records > 0) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Past the last LF this moves beyond the end, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!IsRecordLine(line)) continue;
    lines.push_back(std::move(line));
    if (lines.size() > max_records) lines.pop_front();
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

bool EncodeBatch(const std::string& json_array, std::string& body) {
  std::string compressed;
  if (!Gzip(json_array, compressed)) return false;
  // Base64 contains '+', '/' and '=', which have meanings in a form body, hence the URL encoding.
  body = "data_list=" + oru::UrlEncode(Base64(compressed)) + "&gzip=1";
  return true;
}

// --- The instance

bool Init(const std::string& staging_path, const std::vector<std::string>& collector_urls,
          const std::string& distinct_id) {
  // The instance keeps the clock by reference, so it must outlive the instance.
  return Init(staging_path, collector_urls, distinct_id, oru::SystemClock());
}

bool Init(const std::string& staging_path, const std::vector<std::string>& collector_urls,
          const std::string& distinct_id, oru::Clock& clock) {
  // The id is checked before anything else, so an invalid id fails even when an instance exists;
  // later valid calls change nothing, including the path and URLs.
  if (!CheckDistinctId(distinct_id)) return false;
  std::lock_guard lock(InstanceMutex());
  if (!InstanceSlot()) InstanceSlot() = std::make_shared<EventClient>(staging_path, collector_urls, distinct_id, clock);
  return true;
}

void AddSuperProperties(const PropertiesNode& properties) {
  if (auto client = Instance()) client->AddSuperProperties(properties);
}

bool Track(const std::string& event_name, const PropertiesNode& properties) {
  auto client = Instance();
  return client && client->Track(event_name, properties);
}

bool Flush() {
  auto client = Instance();
  return client && client->Flush();
}

size_t QueuedCount() {
  auto client = Instance();
  return client ? client->queue().Size() : 0;
}

// Passing false lets new posts run again.
void AbortSends(bool aborted) { g_sends_aborted.store(aborted); }

bool SaveQueue() {
  auto client = Instance();
  if (!client) return false;
  client->queue().Persist();
  return true;
}

bool Shutdown() { return Shutdown(kDefaultShutdownBound, oru::SystemClock()); }

bool Shutdown(std::chrono::milliseconds bound, oru::Clock& clock) {
  auto client = Instance();
  if (!client) return true;
  // On timeout Persist runs without the flush lock, so a batch still being sent is not in the
  // file.
  if (!client->WaitForFlushLock(bound, clock)) {
    // A flush still runs on the instance: keep it, but save what is queued.
    client->queue().Persist();
    return false;
  }
  // Adopts the lock taken by the try-lock so it is released on return; persisting under it means
  // no batch is out of the queue.
  std::unique_lock flush_lock(client->queue().flush_mutex(), std::adopt_lock);
  client->queue().Persist();
  std::lock_guard lock(InstanceMutex());
  // Only the same instance is cleared. Locals unwind in reverse, so the flush lock is released
  // before `client`, possibly the last owner, destroys the queue that holds the mutex.
  if (InstanceSlot() == client) InstanceSlot().reset();
  return true;
}

}  // namespace qv_analytics

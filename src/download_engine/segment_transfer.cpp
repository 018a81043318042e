/*
 * Runs one HTTP range request of a download on its own thread through a libcurl easy handle. Init
 * stores the range and builds the handle with its headers, a fixed-address resolve list and the
 * callbacks. Start moves the state from Created to Running and launches Run, which performs the
 * transfer. libcurl calls back into OnHeaderLine to vet each answer before any body byte, into
 * OnData to stage body bytes and write them through the writer at begin_ plus the saved count, and
 * into OnProgress to apply cancel, completion and stall rules. The state is an atomic changed by
 * compare-exchange. SetStatus flushes staged bytes and turns success into failure unless the whole
 * range was saved. FinishRun frees the handle, drops the writer and calls on_done_.
 */
#include "download_engine/segment_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/http.h"
#include "common/log.h"
#include "common/url.h"

namespace ns_PEM {

// Ties the class's redirect limit to the transport policy's, so changing one without the other
// does not compile.
static_assert(CSegmentTransfer::kMaxRedirects == oru::kMaxRedirects);

namespace {

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)";
// Any nonzero return from the progress callback makes libcurl abort the transfer. The distinct
// values only tell the cases apart.
constexpr int kProgressCancelled = 1;
constexpr int kProgressComplete = 2;
constexpr int kProgressStalled = 3;
// A chunk at least this large, or at least the staging size if that is smaller, is written
// directly when nothing is staged.
constexpr int64_t kDirectWriteBytes = 256 * 1024;
// Cap on the staging buffer, whatever buffer_size_ asks for.
constexpr int64_t kStagingLimit = 2 * 1024 * 1024;

// For %lld in log formats, since int64_t need not be long long.
long long Ll(int64_t v) { return static_cast<long long>(v); }

// Fixed address entries: the host on ports 443 and 80, and on the URL's own
// port when it names another one.
curl_slist* BuildResolveList(const std::string& url_host, const std::string& address) {
  // Without an address or host, no fixed entries are made and libcurl resolves the name itself.
  if (address.empty() || url_host.empty()) return nullptr;
  std::string name = url_host;
  std::string port;
  size_t colon = url_host.rfind(':');
  // The last colon marks a port only when no ']' follows it. Example: "host:8080" gives name
  // "host" and port "8080"; "[::1]:8443" gives "[::1]" and "8443"; "[::1]" stays whole.
  if (colon != std::string::npos && url_host.find(']', colon) == std::string::npos) {
    name = url_host.substr(0, colon);
    port = url_host.substr(colon + 1);
  }
  // Each entry is libcurl's "name:port:address" form. A failed append yields null and stops
  // further appends.
  curl_slist* list = curl_slist_append(nullptr, (name + ":443:" + address).c_str());
  if (list != nullptr) list = curl_slist_append(list, (name + ":80:" + address).c_str());
  if (list != nullptr && !port.empty() && port != "80" && port != "443") {
    list = curl_slist_append(list, (name + ":" + port + ":" + address).c_str());
  }
  return list;
}

std::string Trimmed(const std::string& text) {
  // Example: " a b \r\n" gives "a b". An all-whitespace line gives an empty string.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "Name: value" -> lower-case name and trimmed value; false for other lines.
bool SplitHeader(const std::string& line, std::string& name, std::string& value) {
  size_t colon = line.find(':');
  // Status lines and the blank line that ends the headers have no usable colon, so the caller
  // handles them separately.
  if (colon == std::string::npos || colon == 0) return false;
  name = line.substr(0, colon);
  // Lower-cased so names match whatever case the server sends.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  value = Trimmed(line.substr(colon + 1));
  return true;
}

// The total of "bytes a-b/total" or "bytes */total"; 0 when unknown ("*").
int64_t ContentRangeTotal(const std::string& value) {
  size_t slash = value.rfind('/');
  if (slash == std::string::npos) return 0;
  char* end = nullptr;
  const std::string digits = value.substr(slash + 1);
  long long total = std::strtoll(digits.c_str(), &end, 10);
  // Example: "bytes 0-99/1000" gives 1000. "*" stops strtoll at once, so *end is not the
  // terminator and the result is 0. Trailing text and negative values also give 0.
  return digits.empty() || *end != '\0' || total < 0 ? 0 : total;
}

// "text/html; charset=utf-8" and the like: the media type alone decides.
bool IsWebPageType(const std::string& content_type) {
  // With no ';', find gives npos and the whole value is kept. Example: "Text/HTML ; charset=x"
  // becomes "text/html".
  std::string media = Trimmed(content_type.substr(0, content_type.find(';')));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "text/html" || media == "application/xhtml+xml";
}

std::string RangeHeader(int64_t begin, int64_t end) {
  std::string header = "Range: bytes=" + std::to_string(begin) + "-";
  // An end of 0 or less, or below begin, leaves the range open. Example: (100, 199) gives
  // "bytes=100-199", and (100, -1) gives "bytes=100-".
  if (end > 0 && end >= begin) header += std::to_string(end);
  return header;
}

}  // namespace

CSegmentTransfer::CSegmentTransfer(oru::Clock& clock, std::string ca_bundle)
    : clock_(clock), ca_bundle_(std::move(ca_bundle)) {}

CSegmentTransfer::~CSegmentTransfer() {
  // Cancel makes the next progress call end the perform before the join. The handle is freed only
  // after the thread can no longer use it.
  Cancel();
  if (thread_.joinable()) thread_.join();
  ReleaseHandle();
}

// These settings are read by BuildHandle, which Init calls, so only values set before Init reach
// the handle.
void CSegmentTransfer::SetConnectTimeout(std::chrono::seconds timeout) { connect_timeout_ = timeout; }

void CSegmentTransfer::SetLowSpeed(int32_t bytes_per_second, std::chrono::seconds time) {
  low_speed_limit_ = bytes_per_second;
  low_speed_time_ = time;
}

// Atomic because the transfer thread reads it through GetEnd and Run may store a learnt size.
void CSegmentTransfer::SetTotalSize(int64_t total_size) { total_size_.store(total_size); }
void CSegmentTransfer::SetBufferSize(int32_t bytes) { buffer_size_ = bytes; }

void CSegmentTransfer::SetValidators(CServerValidators* validators) { validators_ = validators; }
void CSegmentTransfer::SetIfRange(std::string value) { if_range_ = std::move(value); }
// Applied in Start rather than in BuildHandle.
void CSegmentTransfer::SetReceiveBufferSize(int32_t bytes) { receive_buffer_size_ = bytes; }
void CSegmentTransfer::SetOnDone(std::function<void()> on_done) { on_done_ = std::move(on_done); }
void CSegmentTransfer::SetOpenEnded(bool open_ended) { open_ended_ = open_ended; }
void CSegmentTransfer::SetRefusePages(bool refuse) { refuse_pages_ = refuse; }
void CSegmentTransfer::SetHttp11(bool http11) { http11_ = http11; }
void CSegmentTransfer::SetPlainGet(bool plain) { plain_get_ = plain; }
void CSegmentTransfer::SetTakeWholeAnswer(bool take) { take_whole_ = take; }

void CSegmentTransfer::SetWriter(IFileWriter* writer) {
  // Under mu_ because OnData's flushes on the transfer thread use writer_, and FinishRun clears
  // it.
  std::lock_guard lock(mu_);
  writer_ = writer;
}

bool CSegmentTransfer::Init(const std::string& url, int64_t begin, int64_t end, const std::string& address,
                            const std::string& temp_path) {
  // One use per object: a handle already made or a state past Created refuses.
  if (handle_ != nullptr || state_.load() != SegmentState::Created) return false;
  url_ = url;
  begin_ = begin;
  end_.store(end);
  address_ = address;
  temp_path_ = temp_path;
  url_host_ = oru::UrlHost(url);
  // On failure handle_ stays null, so Start refuses later.
  handle_ = curl_easy_init();
  if (handle_ == nullptr) {
    oru::Log(oru::kLogError, "[ERROR] easy=[%p], init failed!", static_cast<void*>(this));
    return false;
  }
  oru::Log(oru::kLogInfo, "[INFO] easy=[%p], init, host=[%s], range(%lld~%lld)", static_cast<void*>(this),
           address_.c_str(), Ll(begin_), Ll(end));
  return BuildHandle();
}

// libcurl calls these with the segment as its user pointer.
struct SegmentCallbacks {
  static size_t Write(char* data, size_t size, size_t count, void* self) {
    return static_cast<CSegmentTransfer*>(self)->OnData(data, size * count);
  }
  static size_t Header(char* data, size_t size, size_t count, void* self) {
    const size_t n = size * count;
    return static_cast<CSegmentTransfer*>(self)->OnHeaderLine(std::string(data, n)) ? n : 0;
  }
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CSegmentTransfer*>(self)->OnProgress();
  }
};

bool CSegmentTransfer::BuildHandle() {
  resolve_list_ = BuildResolveList(url_host_, address_);
  // Snapshot of the end that was asked for. SetEnd and the whole-file take may change end_, but
  // the answer is checked against what the request said.
  asked_end_ = end_.load();
  for (const std::string& h : {RangeHeader(begin_, end_.load()), std::string("Accept-Encoding: identity"),
                               std::string("Cache-Control: no-cache"), std::string("Pragma: no-cache")}) {
    // Without a length the whole file is asked for, as a plain client does.
    if ((open_ended_ || plain_get_) && h.rfind("Range:", 0) == 0) continue;
    header_list_ = curl_slist_append(static_cast<curl_slist*>(header_list_), h.c_str());
  }
  // If the validator no longer matches, If-Range makes the server answer 200 with the whole body.
  // RangeIgnored catches that for offsets past 0.
  if (!if_range_.empty()) {
    header_list_ = curl_slist_append(static_cast<curl_slist*>(header_list_), ("If-Range: " + if_range_).c_str());
  }
  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // HTTP/1.0 is used for plain-http URLs unless http11_ is set.
  used_http10_ = !http11_ && url_.find("http://") != std::string::npos;
  if (used_http10_) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_);
  // Pins the host to address_, so the segment connects to the chosen address while the URL keeps
  // its host name for TLS and the Host header.
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list_);
  // Verified TLS, web protocols only, a redirect limit (code 47 past it).
  oru::ApplyTransportPolicy(h, ca_bundle_);
  curl_easy_setopt(h, CURLOPT_TCP_FASTOPEN, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed_limit_));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time_.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Asks libcurl for the server's modification time of the file.
  curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &SegmentCallbacks::Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &SegmentCallbacks::Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  // Lets code that holds only the easy handle find the segment again.
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  // Without this, libcurl never calls the progress function, and cancel, completion and stall
  // checks would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &SegmentCallbacks::Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  // A status of 400 or more ends the perform with an error instead of writing the error body into
  // the file.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  return true;
}

bool CSegmentTransfer::Start() {
  // The state first: once the thread runs, only it may touch the handle.
  if (state_.load() != SegmentState::Created || handle_ == nullptr) return false;
  SegmentState expected = SegmentState::Created;
  // Of two racing callers, only one moves the state to Running and starts a thread.
  if (!state_.compare_exchange_strong(expected, SegmentState::Running)) return false;
  start_time_.store(oru::UnixSeconds(clock_.Now()));
  // Set once the state is claimed and before the thread exists, while this thread still owns the
  // handle.
  if (receive_buffer_size_ > 0) curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_size_));
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Thread creation failed. Back to Created with the handle intact, so Start may be tried again.
    state_.store(SegmentState::Created);
    return false;
  }
  return true;
}

bool CSegmentTransfer::Cancel() {
  SegmentState s = state_.load();
  // On failure compare_exchange_weak reloads s, so a concurrent move to a final state ends the
  // loop with false. The perform stops at its next progress call, which sees Cancelled.
  while (s == SegmentState::Running || s == SegmentState::Paused) {
    last_activity_.store(clock_.NowTicks().count());
    if (state_.compare_exchange_weak(s, SegmentState::Cancelled)) return true;
  }
  return false;
}

void CSegmentTransfer::SetEnd(int64_t new_end) {
  std::lock_guard lock(mu_);
  end_.store(new_end);
  // Example: begin 1000 and new end 1999 give a length of 1000. With 900 bytes saved and 300
  // staged, the room is 100, so only 100 staged bytes stay to be flushed. A new end below begin
  // gives length 0.
  const int64_t length = std::max<int64_t>(0, new_end - begin_ + 1);
  if (downloaded_.load() > length) downloaded_.store(length);
  if (m_nSaveSize.load() > length) {
    oru::Log(oru::kLogWarn, "[WARN] easy=[%p], SetEnd adjusting m_nSaveSize from [%lld] to [%lld].",
             static_cast<void*>(this), Ll(m_nSaveSize.load()), Ll(length));
    m_nSaveSize.store(length);
  }
  const int64_t room = length - m_nSaveSize.load();
  if (room >= 0 && buffered_ > room) buffered_ = room;
}

void CSegmentTransfer::FlushBuffered() {
  std::lock_guard lock(mu_);
  if (buffered_ <= 0 || !buffer_) return;
  // The staged count is cleared only when the write succeeded.
  if (FlushLocked(buffer_.get(), buffered_)) buffered_ = 0;
}

int64_t CSegmentTransfer::GetEnd() const {
  int64_t end = end_.load();
  // A negative end means none is known. Open-ended transfers get half the int64 maximum, so
  // GetEnd() - begin_ + 1 cannot overflow. Otherwise the last byte is total - 1; example: total
  // 5000 gives 4999.
  if (end < 0 && open_ended_) return std::numeric_limits<int64_t>::max() / 2;
  return end >= 0 ? end : total_size_.load() - 1;
}

int64_t CSegmentTransfer::GetRemaining() const {
  int64_t remaining = GetEnd() - begin_ + 1 - downloaded_.load();
  return remaining > 0 ? remaining : 0;
}

int64_t CSegmentTransfer::RangeLength() const { return std::max<int64_t>(0, GetEnd() - begin_ + 1); }

std::string CSegmentTransfer::GetEffectiveUrl() const {
  // effective_url_ is written by Run on the transfer thread.
  std::lock_guard lock(mu_);
  return effective_url_;
}


// Collects the validators of each answer; when its headers are complete, a
// 2xx answer is judged before any body byte arrives. False ends the
// transfer (code 23).
bool CSegmentTransfer::OnHeaderLine(const std::string& line) {
  // Each status line starts a new answer (a redirect, an interim 1xx, then the final one), so the
  // facts of the previous answer are reset.
  if (line.rfind("HTTP/", 0) == 0) {
    answer_status_ = 0;
    answer_facts_ = {};
    answer_content_range_.clear();
    answer_encoding_.clear();
    answer_type_.clear();
    size_t space = line.find(' ');
    // Example: "HTTP/1.1 206 Partial Content" gives 206.
    if (space != std::string::npos) answer_status_ = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return true;
  }
  std::string name, value;
  if (SplitHeader(line, name, value)) {
    if (name == "content-range") {
      answer_facts_.total = ContentRangeTotal(value);
      answer_content_range_ = value;
    }
    // Only a 200's length is the file size. In a 206 it is the length of the part.
    if (name == "content-length" && answer_status_ == 200) {
      answer_facts_.total = std::strtoll(value.c_str(), nullptr, 10);
    }
    if (name == "etag") answer_facts_.etag = value;
    if (name == "content-encoding") answer_encoding_ = value;
    if (name == "content-type") answer_type_ = value;
    if (name == "last-modified") answer_facts_.last_modified = value;
    return true;
  }
  // Only the blank line ending a 2xx answer's headers is judged. Header ends of redirects and
  // other answers pass, so libcurl can go on.
  if (!Trimmed(line).empty() || answer_status_ < 200 || answer_status_ > 299) return true;
  if (refuse_pages_ && IsWebPageType(answer_type_)) {
    oru::Log(oru::kLogWarn, "[WARN] easy=[%p], answer is a web page, content-type=[%s], http code=[%ld], range(%lld~%lld).",
             static_cast<void*>(this), answer_type_.c_str(), answer_status_, Ll(begin_), Ll(asked_end_));
    page_flag_.store(true);
    return false;
  }
  if (!open_ended_ && !answer_encoding_.empty() && answer_encoding_ != "identity") {
    // An encoded body has neither the file's length nor its offsets.
    oru::Log(oru::kLogWarn, "[WARN] easy=[%p], unrequested content-encoding=[%s], range(%lld~%lld).",
             static_cast<void*>(this), answer_encoding_.c_str(), Ll(begin_), Ll(asked_end_));
    encoded_flag_.store(true);
    // Status 416 and the ignored-range flag make the downloader treat this like a refused range.
    range_ignored_ = true;
    range_ignored_flag_.store(true);
    http_status_.store(416);
    return false;
  }
  if (answer_status_ == 206 && !ContentRangeMatches()) {
    // Bytes of another range would land at our offset: nothing of this
    // answer is written, and the download goes on as for a refused range.
    oru::Log(oru::kLogWarn, "[WARN] easy=[%p], wrong content-range=[%s], range(%lld~%lld).", static_cast<void*>(this),
             answer_content_range_.c_str(), Ll(begin_), Ll(asked_end_));
    range_ignored_ = true;
    range_ignored_flag_.store(true);
    http_status_.store(416);
    return false;
  }
  // Judge decides from this address's etag, last-modified and size whether the file is still the
  // one being fetched. A false here marks the file as changed.
  if (validators_ != nullptr && !validators_->Judge(address_, answer_facts_)) {
    file_changed_.store(true);
    oru::Log(oru::kLogWarn,
             "[WARN] easy=[%p], file changed on server, range(%lld~%lld), http code=[%ld], size=[%lld], etag=[%s], "
             "last-modified=[%s].",
             static_cast<void*>(this), Ll(begin_), Ll(end_.load()), answer_status_, Ll(answer_facts_.total),
             answer_facts_.etag.c_str(), answer_facts_.last_modified.c_str());
    return false;
  }
  const int64_t total = total_size_.load();
  const bool asked_range = !plain_get_ && asked_end_ > 0 && asked_end_ >= begin_;
  // Only at offset 0 does a 200 body line up with the segment. Example: a request for 0-1048575,
  // total 10000000, and a 200 with length 10000000 set end_ to 9999999.
  if (take_whole_ && answer_status_ == 200 && begin_ == 0 && asked_range && total > 0 &&
      answer_facts_.total == total) {
    // The whole file is on its way: take all of it, rather than the first
    // range alone and another request (and a wait) for the rest.
    std::lock_guard lock(mu_);
    end_.store(total - 1);
    whole_flag_.store(true);
    oru::Log(oru::kLogInfo, "[INFO] easy=[%p], range(%lld~%lld) answered with the whole file, take all [%lld] bytes.",
             static_cast<void*>(this), Ll(begin_), Ll(asked_end_), Ll(total));
  }
  return true;
}

bool CSegmentTransfer::ContentRangeMatches() const {
  // "bytes first-last/total"; the total may be "*" only when nothing else
  // tells the size, and then the asked range must be closed.
  const std::string& v = answer_content_range_;
  if (v.rfind("bytes ", 0) != 0) return false;
  long long first = 0, last = 0;
  char* end = nullptr;
  const char* p = v.c_str() + 6;
  first = std::strtoll(p, &end, 10);
  if (end == p || *end != '-') return false;
  p = end + 1;
  last = std::strtoll(p, &end, 10);
  if (end == p || *end != '/') return false;
  const std::string total_text = end + 1;
  // A leading '/' is put back so ContentRangeTotal parses the text. An empty total stays empty and
  // counts as unknown, like "*".
  const int64_t total = ContentRangeTotal(total_text.empty() ? std::string() : "/" + total_text);
  const bool open_ended = asked_end_ <= 0 || asked_end_ < begin_;
  // Example: begin 1000 and asked end 1999. "bytes 1000-1999/5000" matches. "bytes 1000-1499/1500"
  // matches because 1499 is the server's last byte. "bytes 0-999/5000" does not.
  if (first != begin_ || last < first) return false;
  if (total > 0 && last >= total) return false;
  if (open_ended) return total > 0 && last == total - 1;
  // A range past the end is cut at the last byte the server has.
  return last == (total > 0 ? std::min<int64_t>(asked_end_, total - 1) : asked_end_);
}

bool CSegmentTransfer::RangeIgnored() {
  long code = 0;
  // Called at the first body byte, after all headers, so the response code is the final answer's.
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  if (begin_ <= 0 || code != 200) return false;
  // The body starts at byte 0, not at our offset: writing it here would
  // corrupt the file. Report it like a refused range.
  oru::Log(oru::kLogWarn, "[WARN] easy=[%p], range ignored by server, http code=[%ld], range(%lld~%lld).",
           static_cast<void*>(this), code, Ll(begin_), Ll(end_.load()));
  range_ignored_ = true;
  range_ignored_flag_.store(true);
  http_status_.store(416);
  return true;
}

size_t CSegmentTransfer::OnData(const char* data, size_t n) {
  if (!range_checked_) {
    range_checked_ = true;
    // Checked once, at the first body chunk. Returning 0 makes libcurl stop with a write error.
    if (RangeIgnored()) {
      SetStatus(SegmentState::Failed);
      return 0;
    }
  }
  // Recorded for OnProgress's stall test.
  last_activity_.store(clock_.NowTicks().count());
  std::unique_lock lock(mu_);
  // Blocks of 2 MiB are large writes already; staging more only holds
  // memory (24 connections x 5 MiB) that the download does not need.
  const int64_t size = std::clamp<int64_t>(buffer_size_, 1, kStagingLimit);
  if (!buffer_) {
    // Not zero-filled: only the pages the data reaches are ever touched, so
    // a segment holds no more memory than it buffers.
    buffer_.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!buffer_) {
      oru::Log(oru::kLogError, "[ERROR] easy=[%p], new buf failed! size=[%d].", static_cast<void*>(this),
               buffer_size_);
      return n;
    }
  }
  // Bytes past the range are dropped. Returning k < n makes libcurl stop with a write error, which
  // Run then treats as a normal end. Example: 100 bytes remain and 16384 arrive, so 100 are taken.
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(n), GetRemaining());
  if (k < static_cast<int64_t>(n)) range_complete_ = true;
  bool written = true;
  // Example: with 2 MiB staging, a 300 KiB chunk and nothing staged goes straight to the file,
  // while 100 KiB would be staged.
  if (buffered_ == 0 && k >= std::min<int64_t>(size, kDirectWriteBytes)) {
    // A large block with nothing buffered goes to the file as it is: one
    // copy fewer, and the write is large anyway.
    written = FlushLocked(data, k);
  } else if (buffered_ + k >= size) {
    // Staged bytes go first to keep the file in order. Then the chunk is either written directly
    // when large or starts a fresh buffer.
    written = FlushLocked(buffer_.get(), buffered_);
    buffered_ = 0;
    if (written && k >= size) {
      written = FlushLocked(data, k);
    } else if (written) {
      std::memcpy(buffer_.get(), data, static_cast<size_t>(k));
      buffered_ = k;
    }
  } else {
    std::memcpy(buffer_.get() + buffered_, data, static_cast<size_t>(k));
    buffered_ += k;
  }
  if (!written) {
    // SetStatus takes mu_ itself.
    lock.unlock();
    SetStatus(SegmentState::Failed);
    return 0;  // ends the perform (code 23)
  }
  // downloaded_ counts bytes accepted, staged included. m_nSaveSize counts bytes actually in the
  // file.
  downloaded_.fetch_add(k);
  return static_cast<size_t>(k);
}

bool CSegmentTransfer::FlushLocked(const char* data, int64_t length) {
  // The caller holds mu_. With no writer, nothing is written or counted as saved.
  if (writer_ == nullptr || data == nullptr || length <= 0) return true;
  // After a failed write the save count no longer matches the file, so any
  // later write would land at the wrong offset.
  if (write_failed_) return false;
  // Writes are strictly sequential. Example: begin 1000 and 4096 saved put the next write at 5096.
  const int64_t offset = begin_ + m_nSaveSize.load();
  const int64_t written = writer_->WriteAt(offset, length, data, false);
  if (written != length) {
    write_failed_ = true;
    oru::Log(oru::kLogError, "[ERROR] easy=[%p], write failed! offset=[%lld], length=[%lld], written=[%lld].",
             static_cast<void*>(this), Ll(offset), Ll(length), Ll(written));
    return false;
  }
  m_nSaveSize.fetch_add(length);
  return true;
}

int CSegmentTransfer::OnProgress() {
  // libcurl calls this often, also while no data flows, which is what lets the stall test fire.
  progress_calls_.fetch_add(1);
  const SegmentState s = state_.load();
  if (s == SegmentState::Cancelled) {
    SetStatus(SegmentState::Cancelled);
    return kProgressCancelled;
  }
  if (s != SegmentState::Running) return 0;
  // The range is all in once begin plus downloaded passes the end. Example: begin 0, end 99 and
  // 100 downloaded. This also ends a range that SetEnd shortened below what already arrived.
  if (begin_ + downloaded_.load() > GetEnd()) {
    SetStatus(SegmentState::Succeeded);
    return kProgressComplete;
  }
  const int64_t last = last_activity_.load();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit).count();
  // Before the first data byte the stall test does not apply, and the connect and low-speed limits
  // govern.
  if (last != 0 && clock_.NowTicks().count() - last > limit) {
    SetStatus(SegmentState::Failed);
    return kProgressStalled;
  }
  return 0;
}

void CSegmentTransfer::SetStatus(SegmentState state) {
  bool all_saved = false;
  {
    std::lock_guard lock(mu_);
    // Staged bytes are flushed before judging, and the buffer is freed in any final state.
    if (buffered_ > 0) FlushLocked(buffer_.get(), buffered_);
    buffered_ = 0;
    buffer_.reset();
    all_saved = !write_failed_ && m_nSaveSize.load() == RangeLength();
  }
  // A success stands only when every byte of the range reached the file and no write failed.
  if (state == SegmentState::Succeeded && !all_saved) state = SegmentState::Failed;
  SegmentState old = state_.load();
  do {
    // Setting a state already held does nothing, so only the first setter records the end time and
    // logs.
    if (old == state) return;
  } while (!state_.compare_exchange_weak(old, state));
  end_time_.store(oru::UnixSeconds(clock_.Now()));
  curl_off_t speed = 0;
  if (handle_ != nullptr && curl_easy_getinfo(handle_, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK) {
    speed_.store(static_cast<double>(speed));
  }
  LogState(state);
}

void CSegmentTransfer::LogState(SegmentState state) {
  void* self = this;
  const long long begin = Ll(begin_), end = Ll(end_.load()), downloaded = Ll(downloaded_.load());
  const long long remaining = Ll(GetRemaining()), saved = Ll(m_nSaveSize.load());
  const double speed = speed_.load();
  // Only final states are logged. Others are silent.
  switch (state) {
    case SegmentState::Succeeded:
      oru::Log(oru::kLogInfo,
               "[INFO] easy=[%p], success. range(%lld~%lld), downloaded=[%lld], undownloaded=[%lld], saved=[%lld], "
               "speed=[%.0f B/s].",
               self, begin, end, downloaded, remaining, saved, speed);
      break;
    case SegmentState::Failed:
      oru::Log(oru::kLogError,
               "[ERROR] easy=[%p], failed! range(%lld~%lld), downloaded=[%lld], undownloaded=[%lld], saved=[%lld], "
               "speed=[%.0f B/s].",
               self, begin, end, downloaded, remaining, saved, speed);
      break;
    case SegmentState::Exception:
      oru::Log(oru::kLogWarn,
               "[WARN] easy=[%p], exception! range(%lld~%lld), downloaded=[%lld], undownloaded=[%lld], saved=[%lld], "
               "speed=[%.0f B/s].",
               self, begin, end, downloaded, remaining, saved, speed);
      break;
    case SegmentState::Cancelled:
      oru::Log(oru::kLogWarn,
               "[WARN] easy=[%p], cancel, range(%lld~%lld), downloaded=[%lld], undownloaded=[%lld], saved=[%lld], "
               "speed=[%.0f B/s].",
               self, begin, end, downloaded, remaining, saved, speed);
      break;
    default:
      break;
  }
}

void CSegmentTransfer::Run() {
  // Runs on the transfer thread, which alone uses the handle until FinishRun frees it.
  const CURLcode rc = curl_easy_perform(handle_);
  transfer_result_.store(static_cast<int32_t>(rc));
  // Status and final URL are recorded before the state turns final, so a
  // downloader that reacts to the state reads them complete.
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  // After a refused, mismatched or encoded answer, 416 is reported whatever code the server sent.
  http_status_.store(range_ignored_ ? 416 : static_cast<int32_t>(code));
  curl_off_t retry_after = 0;
  // Only error answers carry a delay worth keeping. libcurl reports 0 when there is none.
  if (code >= 400 && curl_easy_getinfo(handle_, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK) {
    retry_after_.store(static_cast<int64_t>(retry_after));
  }
  // Example: an open-ended request from 0 that ends cleanly after 7340 bytes sets end 7339 and
  // total 7340.
  if (open_ended_ && rc == CURLE_OK && code >= 200 && code <= 299 && end_.load() < 0) {
    // The answer ended cleanly: that was the whole file.
    std::lock_guard lock(mu_);
    end_.store(begin_ + downloaded_.load() - 1);
    total_size_.store(begin_ + downloaded_.load());
  }
  const char* effective = nullptr;
  if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr &&
      url_ != effective) {
    std::lock_guard lock(mu_);
    effective_url_ = effective;
  }
  // Refusing bytes past a complete range is how a shortened range stops.
  const bool stopped_at_end = rc == CURLE_WRITE_ERROR && range_complete_ && !write_failed_;
  // A state that is already final (cancelled, or set by a callback) is left as it is.
  if (rc != CURLE_OK && !stopped_at_end && state_.load() == SegmentState::Running) {
    oru::Log(oru::kLogError, "[ERROR] easy=[%p], curl_easy_perform failed! err=[%d][%s].", static_cast<void*>(this),
             static_cast<int>(rc), curl_easy_strerror(rc));
    SetStatus(SegmentState::Failed);
  }
  if (state_.load() == SegmentState::Running) {
    const int32_t status = http_status_.load();
    // Status 0 means no HTTP answer was recorded. The remaining count then decides.
    if (status == 0 || (status >= 200 && status <= 299)) {
      if (GetRemaining() == 0) {
        SetStatus(SegmentState::Succeeded);
      } else {
        oru::Log(oru::kLogWarn, "[WARN] easy=[%p], there is some abnormality.", static_cast<void*>(this));
        SetStatus(SegmentState::Failed);
      }
    } else {
      oru::Log(oru::kLogWarn, "[WARN] easy=[%p], http code=[%d].", static_cast<void*>(this), status);
      SetStatus(SegmentState::Failed);
    }
  }
  FinishRun();
}

void CSegmentTransfer::FinishRun() {
  const int64_t t_end = end_time_.load(), t_start = start_time_.load();
  oru::Log(oru::kLogInfo,
           "[INFO] easy=[%p], status=[%d], ip=[%s], tEnd(%lld)-tStart(%lld)=[%lld], range(%lld~%lld), "
           "downloaded=[%lld], undownloaded=[%lld], saved=[%lld].",
           static_cast<void*>(this), static_cast<int>(state_.load()), address_.c_str(), Ll(t_end), Ll(t_start),
           Ll(t_end - t_start), Ll(begin_), Ll(end_.load()), Ll(downloaded_.load()), Ll(GetRemaining()),
           Ll(m_nSaveSize.load()));
  // A nonzero TLS verify result is only logged.
  long verify = 0;
  if (curl_easy_getinfo(handle_, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != 0) {
    oru::Log(oru::kLogWarn, "[WARN] easy=[%p], ssl verify result=[%d].", static_cast<void*>(this),
             static_cast<int>(verify));
  }
  std::string effective = GetEffectiveUrl();
  if (!effective.empty()) {
    oru::Log(oru::kLogInfo, "[INFO] easy=[%p], effective url=[%s].", static_cast<void*>(this), effective.c_str());
  }
  // Freed here on the transfer thread. The destructor's later ReleaseHandle then finds nothing
  // left to free.
  ReleaseHandle();
  {
    std::lock_guard lock(mu_);
    // Dropped under mu_, so no write reaches the file after the segment reports done.
    writer_ = nullptr;
  }
  // done_ is set before the callback, so the callback already sees the segment done. on_done_ runs
  // on the transfer thread, so it must not destroy this object, whose destructor joins that
  // thread.
  done_.store(true);
  if (on_done_) on_done_();
}

void CSegmentTransfer::ReleaseHandle() {
  // Each pointer is nulled after freeing, so a second call frees nothing again.
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  handle_ = nullptr;
  curl_slist_free_all(static_cast<curl_slist*>(resolve_list_));
  resolve_list_ = nullptr;
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  header_list_ = nullptr;
}

}  // namespace ns_PEM

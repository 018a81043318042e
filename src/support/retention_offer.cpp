/*
 * Queries the recovery endpoint for a retention offer and later applies it, keeping the offer,
 * identity and related settings in a RetentionOffer guarded by mu_. QueryRetentionOffer stores the
 * identity and installer version and sends a GET with the version as a query parameter. On code 0
 * it merges the answer's data into the stored offer fields. ApplyRetentionBenefit builds its URL
 * from the stored offer id, so it relies on an earlier successful query; otherwise it uses
 * whatever id the object already holds. Both requests copy the identity under the lock and release
 * it during the network call. LoadRetentionOfferFor derives the client serial, numeric product id
 * and three-part installer version from raw text before querying.
 */
#include "support/retention_offer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "common/json.h"
#include "common/log.h"
#include "common/url.h"
#include "common/version_text.h"
#include "probes/platform_facts.h"
#include "server_api/service_endpoints.h"
#include "support/log_reporter.h"

namespace oru {
namespace {

// Timeout shared by the query and apply requests.
constexpr std::chrono::seconds kOfferTimeout{10};
constexpr const char* kRecoveryPath = "/v1/product/downloader/recovery";

// What one answer of the query holds; fields left unset keep the record's.
std::optional<int32_t> ReadInt32(JsonView value) {
  // A missing or non-integer value yields nullopt. Values outside int32 are clamped, so 5000000000
  // becomes 2147483647.
  std::optional<int64_t> number = value.Integer();
  if (!number) return std::nullopt;
  return static_cast<int32_t>(std::clamp<int64_t>(*number, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

RetentionOfferAnswer ReadOfferAnswer(JsonView data) {
  RetentionOfferAnswer answer;
  answer.id = data.Get("id").Integer();
  answer.type = ReadInt32(data.Get("type"));
  JsonView tips = data.Get("tips");
  // Without tips, the title and content stay unset, so the stored ones are kept.
  if (tips.IsNull()) return answer;
  answer.title = tips.Get("title").String();
  answer.content = tips.Get("content").String();
  return answer;
}

std::string GetText(JsonDocument* doc, const char* name) {
  // Returns empty text both for an unparsable answer and for a missing member.
  if (doc == nullptr) return {};
  return doc->root().Get(name).String().value_or("");
}

}  // namespace

bool RetentionOffer::QueryRetentionOffer(int32_t product_id, const std::string& product_version,
                                         const std::string& client_serial, const std::string& installer_version) {
  ApiIdentity identity;
  {
    std::lock_guard<std::mutex> lock(mu_);
    installer_version_ = installer_version;
    identity_.client_serial = client_serial;
    identity_.product_id = product_id;
    identity_.product_version = product_version;
    // The snapshot lets the network work run without holding mu_.
    identity = identity_;
  }
  // Percent-encoded like every other value put into a URL; a dotted
  // version passes unchanged.
  const std::string url =
      GetServiceEndpoints().api_primary + kRecoveryPath + "?version=" + UrlEncode(installer_version);
  HeaderList headers = {"Authorization: Bearer " + identity.GetAccessToken()};
  AppendCommonHeaders(identity, headers);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only product_version is written back from the snapshot, after the headers are built.
    identity_.product_version = identity.product_version;
  }
  Log(kLogInfo, "[INFO] query redeem request = %s", url.c_str());
  int32_t result = 0;
  const std::string response =
      CurlRequest(RequestMethod::Get, url, headers, true, false, std::string(), &result, kOfferTimeout);
  Log(kLogInfo, "[INFO] query redeem response = %s", response.c_str());

  // Any nonzero code, including an unreadable answer, fails the query and leaves the stored offer
  // untouched.
  const int code = ReadApiCode(response);
  if (code != 0) {
    Log(kLogError, "[ERROR] query retention strategy failed! err=[%d].", code);
    return false;
  }
  const std::optional<RetentionOfferAnswer> offer = ReadRetentionOfferAnswer(response);
  // An answer with code 0 but no data member also counts as failure.
  if (!offer) return false;
  const RetentionOfferAnswer& answer = *offer;
  std::lock_guard<std::mutex> lock(mu_);
  // value_or keeps each stored field the answer left out, so a partial answer updates only what it
  // carries.
  offer_id_ = answer.id.value_or(offer_id_);
  offer_type_ = answer.type.value_or(offer_type_);
  offer_title_ = answer.title.value_or(offer_title_);
  offer_content_ = answer.content.value_or(offer_content_);
  return true;
}

std::optional<RetentionOfferAnswer> ReadRetentionOfferAnswer(const std::string& response) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  if (!doc) return std::nullopt;
  JsonView data = doc->root().Get("data");
  if (data.IsNull()) return std::nullopt;
  return ReadOfferAnswer(data);
}

int32_t RetentionOffer::ApplyRetentionBenefit(const std::string& email) {
  ApiIdentity identity;
  int64_t offer_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    identity = identity_;
    offer_id = offer_id_;
  }
  const std::string url =
      GetServiceEndpoints().api_primary + kRecoveryPath + "/" + std::to_string(offer_id) + "/apply";
  HeaderList headers = {"Authorization: Bearer " + identity.GetAccessToken(), "Content-Type: application/json"};
  AppendCommonHeaders(identity, headers);
  {
    std::lock_guard<std::mutex> lock(mu_);
    identity_.product_version = identity.product_version;
  }
  // The email is sent in the body only; it is not stored in email_.
  const std::string body = JsonObjectBuilder().AddString("email", email).Print();
  int32_t result = 0;
  const std::string response = CurlRequest(RequestMethod::Post, url, headers, true, false, body, &result, kOfferTimeout);
  const int code = ReadApiCode(response);
  if (code == 0) {
    Log(kLogInfo, "[INFO] apply auth success.");
    return 0;
  }
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  const std::string message = GetText(doc ? &*doc : nullptr, "msg");
  Log(kLogError, "[ERROR] apply auth failed! err=[%d][%s].", code, message.c_str());
  // Returns the service's nonzero code; the logged message is empty when the answer is not JSON.
  return code;
}

int32_t RetentionOffer::GetOfferType() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offer_type_;
}

int64_t RetentionOffer::GetOfferId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offer_id_;
}

std::string RetentionOffer::GetOfferTitle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offer_title_;
}

std::string RetentionOffer::GetOfferContent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offer_content_;
}

std::string RetentionOffer::GetEmail() const {
  std::lock_guard<std::mutex> lock(mu_);
  return email_;
}

void RetentionOffer::SetEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  email_ = email;
}

int32_t RetentionOffer::GetApplyResult() const {
  std::lock_guard<std::mutex> lock(mu_);
  return apply_result_;
}

void RetentionOffer::SetApplyResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  apply_result_ = result;
}

std::string RetentionOffer::GetInstallerVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return installer_version_;
}

ApiIdentity RetentionOffer::GetIdentity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identity_;
}

std::string QueryInstallerVersion(const std::string& own_version) {
  // Text not starting with a digit gives kUnknownInstallerVersion.
  if (own_version.empty() || own_version[0] < '0' || own_version[0] > '9') return kUnknownInstallerVersion;
  int32_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int32_t& part : parts) {
    if (pos >= own_version.size()) break;
    part = LeadingInteger(own_version.substr(pos));
    const size_t dot = own_version.find('.', pos);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

bool LoadRetentionOfferFor(RetentionOffer& offer, const std::string& brand, const std::string& product_id_text,
                           const std::string& server_version, const std::string& own_version) {
  const std::string client_serial = GetClientSign(brand);
  // The product id text is read by LeadingInteger, so "10086abc" queries with 10086.
  return offer.QueryRetentionOffer(LeadingInteger(product_id_text), server_version, client_serial,
                                   QueryInstallerVersion(own_version));
}

}  // namespace oru

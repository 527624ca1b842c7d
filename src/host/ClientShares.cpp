// What each client holds of the shared capacity: the client key, the body budget
// and a request's reservation of it.
#include "host/ClientShares.h"

#include <boost/asio/ip/address.hpp>

namespace vendas {

std::string clientKey(const std::string& address) {
  namespace ip = boost::asio::ip;
  if (address == "127.0.0.1" || address == "::1") return "";
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  const ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

const char* BodyBudget::reserve(const std::string& key, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (used_ + bytes > total_) return "Too many request bodies in progress: try again later";
  if (!byClient_.take(key, bytes)) return "Too many request bodies in progress from this address: try again later";
  used_ += bytes;
  return nullptr;
}

void BodyBudget::release(const std::string& key, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(used_, bytes);
  byClient_.give(key, bytes);
}

const char* BodyReservation::cover(uint64_t bytes, uint64_t step) {
  if (!budget_ || bytes <= bytes_) return nullptr;
  const uint64_t needed = bytes - bytes_;
  uint64_t more = std::max(needed, step);
  refusal_ = budget_->reserve(key_, more);
  // A step the budget (or the client's share) has no room for must not refuse a
  // body that fits: then only what is needed.
  if (refusal_ && more > needed) refusal_ = budget_->reserve(key_, more = needed);
  if (!refusal_) bytes_ += more;
  return refusal_;
}

void BodyReservation::release() {
  if (budget_ && bytes_ > 0) budget_->release(key_, bytes_);
  bytes_ = 0;
}

}  // namespace vendas

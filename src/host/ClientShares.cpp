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
  // Text that doesn't parse as an address becomes its own key unchanged, as plain IPv4 does.
  if (ec || !parsed.is_v6()) return address;
  const ip::address_v6 v6 = parsed.to_v6();
  // Without unwrapping, every mapped address (::ffff:a.b.c.d) would fall under the one key
  // "::/64", since its first eight bytes are zero.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // 2001:db8:1:2::5 and 2001:db8:1:2::9 both become "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

const char* MemoryBudget::reserve(const std::string& key, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (used_ + bytes > total_) return "Too many requests in progress: try again later";
  // Checked last because a successful take already counts the bytes; with a total of 400, a client
  // holding 80 is refused 30 more.
  if (!byClient_.take(key, bytes)) return "Too many requests in progress from this address: try again later";
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return nullptr;
}

void MemoryBudget::release(const std::string& key, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so the unsigned total cannot wrap below zero.
  used_ -= std::min(used_, bytes);
  byClient_.give(key, bytes);
}

uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

const char* Reservation::cover(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!budget_ || bytes <= bytes_) return nullptr;
  // Only the growth is reserved: holding 100, cover(150) asks for 50. The budget's lock is taken
  // inside this one.
  const char* refusal = budget_->reserve(key_, bytes - bytes_);
  if (!refusal) bytes_ = bytes;
  return refusal;
}

void Reservation::shrink(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!budget_ || bytes >= bytes_) return;
  budget_->release(key_, bytes_ - bytes);
  bytes_ = bytes;
}

void Reservation::release() {
  std::lock_guard lock(mutex_);
  if (budget_ && bytes_ > 0) budget_->release(key_, bytes_);
  // Zeroing makes a repeated release, such as the destructor's, give back nothing.
  bytes_ = 0;
}

}  // namespace vendas

#include "fnrt/base/shared_bytes.h"

#include <algorithm>

namespace fnrt::base {
namespace {

// The storage of a SharedBytes built from a vector.
class OwnedBytes final : public BytesKeeper {
 public:
  explicit OwnedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto* owned = new OwnedBytes(std::move(bytes));
  keeper_ = owned;  // the creator's hold is this one's
  data_ = owned->bytes().data();
  size_ = owned->bytes().size();
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  return std::ranges::equal(a.span(), b.span());
}

}  // namespace fnrt::base

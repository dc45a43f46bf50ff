#pragma once

// A function that refuses some events with an error value, which reaches the
// caller as an error record with the error's message and type, and logs the
// orders it accepts (a line on standard error with the call's request id):
//   {"item": "tea", "quantity": 2}  ->  {"accepted":true,"item":"tea","quantity":2}
//   {"item": "tea", "quantity": 0}  ->  error "quantity must be at least 1", type "InvalidOrder"
#include <cstdint>
#include <string>
#include <utility>

#include "fnrt/function.h"

struct Order {
  std::string item;
  std::int64_t quantity = 0;
};
FN_RECORD(Order, item, quantity)

struct Receipt {
  bool accepted = false;
  std::string item;
  std::int64_t quantity = 0;
};
FN_RECORD(Receipt, accepted, item, quantity)

inline std::pair<Receipt, fnrt::Error> Check(const Order& order) {
  if (order.quantity < 1) return {{}, fnrt::Error("quantity must be at least 1", "InvalidOrder")};
  fnrt::LogInfo("accepted {} x {}", order.quantity, order.item);
  return {{true, order.item, order.quantity}, {}};
}

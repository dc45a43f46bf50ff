#pragma once

// A function for an API whose keys are camelCase: a shipment is decoded
// strictly (a misspelt, repeated or differently cased key is refused, as is a
// missing order id or postal code), and each label printed is logged with
// fields, the order id on every line of the call:
//   {"orderId": "A-17", "shipTo": {"postalCode": "0150", "country": "NO"}, "items": ["tea"]}
//     ->  {"orderId":"A-17","destination":"0150 NO","parcels":1}
//   {"orderId": "A-17", "shipto": {...}, ...}  ->  error "unknown field shipto in Shipment"
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fnrt/function.h"

struct Address {
  std::string street;
  std::string postal_code;
  std::string country;
};
FN_RECORD(Address, street, (postal_code, fnrt::kRequired), country)
FN_JSON_RULES(Address, {.keys = fnrt::KeyNaming::kCamelCase, .strict = true})

struct Shipment {
  std::string order_id;
  Address ship_to;
  std::vector<std::string> items;
  std::optional<std::string> gift_note;
};
FN_RECORD(Shipment, (order_id, fnrt::kRequired), (ship_to, fnrt::kRequired), items, gift_note)
FN_JSON_RULES(Shipment, {.keys = fnrt::KeyNaming::kCamelCase, .strict = true})

struct Label {
  std::string order_id;
  std::string destination;
  std::int64_t parcels = 0;
};
FN_RECORD(Label, order_id, destination, parcels)
FN_JSON_RULES(Label, {.keys = fnrt::KeyNaming::kCamelCase})

inline std::pair<Label, fnrt::Error> Ship(const Shipment& shipment) {
  fnrt::SetLogFields({{"orderId", shipment.order_id}});
  if (shipment.items.empty()) {
    fnrt::LogWarn("nothing to ship");
    return {{}, fnrt::Error("a shipment holds at least one item", "EmptyShipment")};
  }
  const auto parcels = static_cast<std::int64_t>(shipment.items.size());
  fnrt::LogInfo("label printed", {{"country", shipment.ship_to.country}, {"parcels", parcels}});
  return {{shipment.order_id, shipment.ship_to.postal_code + " " + shipment.ship_to.country, parcels}, {}};
}

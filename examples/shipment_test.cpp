// The shipment's handler called in-process, as its author would test it:
// what it answers, and every text an event that does not fit gets.
#include "shipment.h"

#include <gtest/gtest.h>

#include <string_view>

#include "fnrt/testing.h"

// The payload is compared as text, so key order and spacing count as well as values. The event
// leaves out street, items has one entry, and neither street nor giftNote is required, so parcels
// is 1.
TEST(Shipment, PrintsALabelForACamelCaseEvent) {
  const fnrt::testing::Reply reply = fnrt::testing::Harness(Ship).Invoke(
      R"({"orderId": "A-17", "shipTo": {"postalCode": "0150", "country": "NO"}, "items": ["tea"]})");
  EXPECT_EQ(reply.payload, R"({"orderId":"A-17","destination":"0150 NO","parcels":1})") << reply;
}

TEST(Shipment, RefusesWhatDoesNotFitWithItsText) {
  const struct {
    std::string_view event;
    std::string_view message;
    std::string_view type;
  } cases[] = {
      {R"({"orderId": "A-17", "shipto": {"postalCode": "0150"}})", "unknown field shipto in Shipment",
       "UnknownFieldError"},
      {R"({"orderId": "A-17", "order_id": "A-18", "shipTo": {"postalCode": "0150"}})",
       "unknown field order_id in Shipment", "UnknownFieldError"},
      {R"({"orderId": "A-17", "orderId": "A-18", "shipTo": {"postalCode": "0150"}})",
       "duplicate field orderId in Shipment", "DuplicateFieldError"},
      {R"({"shipTo": {"postalCode": "0150"}, "items": ["tea"]})", "missing field orderId in Shipment",
       "MissingFieldError"},
      {R"({"orderId": "A-17", "shipTo": {"country": "NO"}, "items": ["tea"]})",
       "missing field postalCode in Shipment.shipTo", "MissingFieldError"},
      {R"({"orderId": "A-17", "shipTo": {"postalCode": 150}})",
       "json: cannot unmarshal number into field Shipment.shipTo.postalCode of type string",
       "UnmarshalTypeError"},
      {"{\n  \"orderId\": \"A-17\",\n  \"items\": [\"tea\" \"cake\"]\n}",
       "invalid character '\"' after array element at line 3, column 19 (byte 41)", "SyntaxError"},
      {R"({"orderId": "A-17", "shipTo": {"postalCode": "0150"}, "items": []})",
       "a shipment holds at least one item", "EmptyShipment"},
  };
  for (const auto& c : cases) {
    const fnrt::testing::Reply reply = fnrt::testing::Harness(Ship).Invoke(c.event);
    // Stops the test here on an unexpected success, since the next lines dereference reply.error;
    // the streamed event tells which case failed.
    ASSERT_FALSE(reply.ok()) << c.event;
    EXPECT_EQ(reply.error->message, c.message) << c.event;
    EXPECT_EQ(reply.error->type, c.type) << c.event;
  }
}

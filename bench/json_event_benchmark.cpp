// Decoding a typed JSON event and writing a typed reply, as every invocation
// of a function with a typed handler does, side by side with two JSON
// libraries decoding into and writing from the same records: nlohmann::json
// (parse, then get<T> through from_json; to_json, then dump) and simdjson's
// On-Demand API (which checks only what it reads).
//
// On a shared machine compare them interleaved:
//   json_event_benchmark --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fnrt/json/decode.h"
#include "fnrt/json/write.h"

namespace bench_event {

// An order placed in a shop: texts, numbers, a nested record, a list of
// records and a map.
struct Address {
  std::string Street;
  std::string City;
  std::string PostalCode;
  std::string Country;
};
// The keys equal the member names because the nlohmann macro below derives its keys from those
// names, and ReadAddress spells the same ones out. A renamed field has to change in all of these
// places, or the libraries no longer read the same text.
FN_RECORD_DESCRIPTION(Address, "Address", "bench_event", Field{"Street", &T::Street}, Field{"City", &T::City},
                      Field{"PostalCode", &T::PostalCode}, Field{"Country", &T::Country})

struct LineItem {
  std::string Sku;
  std::string Title;
  std::int32_t Quantity = 0;
  double UnitPrice = 0;
  bool Gift = false;
};
FN_RECORD_DESCRIPTION(LineItem, "LineItem", "bench_event", Field{"Sku", &T::Sku}, Field{"Title", &T::Title},
                      Field{"Quantity", &T::Quantity}, Field{"UnitPrice", &T::UnitPrice},
                      Field{"Gift", &T::Gift})

struct OrderEvent {
  std::string OrderId;
  std::string CustomerEmail;
  std::int64_t CreatedAt = 0;
  double Total = 0;
  bool Paid = false;
  Address Shipping;
  std::vector<LineItem> Items;
  // A std::map iterates in key order, so the tags come out as campaign, channel, locale, tier,
  // whatever order MakeOrder lists them in.
  std::map<std::string, std::string> Tags;
};
FN_RECORD_DESCRIPTION(OrderEvent, "OrderEvent", "bench_event", Field{"OrderId", &T::OrderId},
                      Field{"CustomerEmail", &T::CustomerEmail}, Field{"CreatedAt", &T::CreatedAt},
                      Field{"Total", &T::Total}, Field{"Paid", &T::Paid}, Field{"Shipping", &T::Shipping},
                      Field{"Items", &T::Items}, Field{"Tags", &T::Tags})

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Address, Street, City, PostalCode, Country)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LineItem, Sku, Title, Quantity, UnitPrice, Gift)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(OrderEvent, OrderId, CustomerEmail, CreatedAt, Total, Paid, Shipping,
                                   Items, Tags)

}  // namespace bench_event

namespace {

using bench_event::Address;
using bench_event::LineItem;
using bench_event::OrderEvent;
namespace od = simdjson::ondemand;

// An order of `items` line items; 6 give about 1 KiB of JSON, 600 about 64 KiB.
OrderEvent MakeOrder(int items) {
  // Every value is fixed or computed from the index, so two calls with the same count build equal
  // orders and the libraries work on equal data.
  OrderEvent order;
  order.OrderId = "ord-2026-12-21-000417";
  order.CustomerEmail = "ada.lovelace@example.org";
  order.CreatedAt = 1766300000123;
  order.Paid = true;
  order.Shipping = {"12 Analytical Engine Row", "London", "NW1 6XE", "GB"};
  for (int i = 0; i < items; ++i) {
    LineItem item;
    item.Sku = "SKU-" + std::to_string(100000 + i * 7);
    // The quotes around "fine" must be escaped in JSON, so writers and decoders cannot get by with
    // plain copying of titles.
    item.Title = "Brass gear wheel, " + std::to_string(12 + i % 40) + " teeth \"fine\"";
    item.Quantity = 1 + i % 9;
    item.UnitPrice = 3.25 + (i % 17) * 1.5;
    item.Gift = i % 5 == 0;
    // Item 0 adds 1 x 3.25 and item 1 adds 2 x 4.75, so two items total 12.75. Prices are
    // multiples of 0.25, which a double holds exactly.
    order.Total += item.Quantity * item.UnitPrice;
    order.Items.push_back(item);
  }
  order.Tags = {{"channel", "web"}, {"campaign", "winter-sale"}, {"locale", "en_GB"}, {"tier", "gold"}};
  return order;
}

// The three decoders all get their input from here, so they read the same bytes. AppendJson's
// result is true on failure, and without a text there is nothing to measure, hence the abort.
std::string OrderText(int items) {
  std::string text;
  if (fnrt::json::AppendJson(MakeOrder(items), text)) std::abort();
  return text;
}

// simdjson On-Demand into the same records, keys looked up by name in any order.
simdjson::error_code ReadString(od::value value, std::string& out) {
  std::string_view text;
  if (auto error = value.get_string().get(text)) return error;
  // The view points into memory of the parser that the next document reuses, so the record needs
  // its own copy.
  out.assign(text);
  return simdjson::SUCCESS;
}

// On-Demand searches for a key onward from its current position and wraps round if needed. Asking
// in the order in which the fields are written finds each one without a second pass over the
// object.
simdjson::error_code ReadAddress(od::object object, Address& out) {
  if (auto error = ReadString(object["Street"], out.Street)) return error;
  if (auto error = ReadString(object["City"], out.City)) return error;
  if (auto error = ReadString(object["PostalCode"], out.PostalCode)) return error;
  return ReadString(object["Country"], out.Country);
}

simdjson::error_code ReadItem(od::object object, LineItem& out) {
  if (auto error = ReadString(object["Sku"], out.Sku)) return error;
  if (auto error = ReadString(object["Title"], out.Title)) return error;
  // Read as 64 bits and then narrowed to the record's type; MakeOrder gives quantities from 1 to
  // 9, so nothing is lost.
  std::int64_t quantity = 0;
  if (auto error = object["Quantity"].get_int64().get(quantity)) return error;
  out.Quantity = static_cast<std::int32_t>(quantity);
  if (auto error = object["UnitPrice"].get_double().get(out.UnitPrice)) return error;
  return object["Gift"].get_bool().get(out.Gift);
}

simdjson::error_code ReadOrder(od::document& document, OrderEvent& out) {
  od::object object;
  if (auto error = document.get_object().get(object)) return error;
  if (auto error = ReadString(object["OrderId"], out.OrderId)) return error;
  if (auto error = ReadString(object["CustomerEmail"], out.CustomerEmail)) return error;
  if (auto error = object["CreatedAt"].get_int64().get(out.CreatedAt)) return error;
  if (auto error = object["Total"].get_double().get(out.Total)) return error;
  if (auto error = object["Paid"].get_bool().get(out.Paid)) return error;
  od::object shipping;
  if (auto error = object["Shipping"].get_object().get(shipping)) return error;
  // On-Demand moves through the text with a single position, so the nested object is read to its
  // end before the next key of the order is looked up.
  if (auto error = ReadAddress(shipping, out.Shipping)) return error;
  od::array items;
  if (auto error = object["Items"].get_array().get(items)) return error;
  for (auto element : items) {
    od::object item;
    if (auto error = element.get_object().get(item)) return error;
    // The item is created inside the vector and filled in place, which saves a copy; after an
    // error the partly filled item stays in `out`.
    if (auto error = ReadItem(item, out.Items.emplace_back())) return error;
  }
  od::object tags;
  if (auto error = object["Tags"].get_object().get(tags)) return error;
  for (auto field : tags) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return error;
    // The map owns its keys, so the key view is copied into a string. A repeated key would
    // overwrite the earlier value.
    if (auto error = ReadString(field.value(), out.Tags[std::string(key)])) return error;
  }
  return simdjson::SUCCESS;
}

// The extra counter shows the size of the JSON itself, which the throughput figure alone does not
// tell.
void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Decode_DecodeJson(benchmark::State& state) {
  const std::string text = OrderText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new record for each iteration, in all three decoders, so that allocating its strings,
    // vector and map is part of each timing.
    OrderEvent order;
    if (fnrt::json::DecodeJson(text, order)) state.SkipWithError("DecodeJson failed");
    benchmark::DoNotOptimize(order);
  }
  SetBytes(state, text.size());
}

void BM_Decode_Nlohmann(benchmark::State& state) {
  const std::string text = OrderText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Two steps: parse builds a tree of the whole text, then get copies from it into the record.
    // Malformed text throws here rather than returning an error.
    OrderEvent order = nlohmann::json::parse(text).get<OrderEvent>();
    benchmark::DoNotOptimize(order);
  }
  SetBytes(state, text.size());
}

void BM_Decode_SimdjsonOnDemand(benchmark::State& state) {
  const std::string text = OrderText(static_cast<int>(state.range(0)));
  // simdjson may read a little past the end of its input, so the text is copied into a buffer with
  // spare bytes; this happens before the loop and is not timed.
  const simdjson::padded_string padded(text);
  // Kept across iterations so that its internal buffers are reused rather than allocated for each
  // document.
  od::parser parser;
  for (auto _ : state) {
    OrderEvent order;
    od::document document;
    // iterate only prepares the document, and most of the value parsing happens in ReadOrder. The
    // || keeps ReadOrder from touching a document that could not be opened.
    if (parser.iterate(padded).get(document) || ReadOrder(document, order)) {
      state.SkipWithError("simdjson failed");
    }
    benchmark::DoNotOptimize(order);
  }
  SetBytes(state, text.size());
}

void BM_Write_AppendJson(benchmark::State& state) {
  const OrderEvent order = MakeOrder(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Keeps the capacity, so after the first pass the writer seldom has to grow the buffer.
    out.clear();
    if (fnrt::json::AppendJson(order, out)) state.SkipWithError("AppendJson failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last text written, so each writer's throughput is based on its own output.
  SetBytes(state, out.size());
}

void BM_Write_NlohmannDump(benchmark::State& state) {
  // The tree is built once, outside the loop, so this case times the dump alone. The default json
  // type sorts object keys, so its fields come out in another order than the record's.
  const nlohmann::json value = MakeOrder(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, out.size());
}

void BM_Write_NlohmannToJsonAndDump(benchmark::State& state) {
  const OrderEvent order = MakeOrder(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Converts the record into a new tree in each iteration and then dumps it, which is the
    // like-for-like counterpart of AppendJson, as both start from the record.
    out = nlohmann::json(order).dump();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, out.size());
}

// Numbers of line items, not bytes: the benchmarks read them through state.range(0) and hand them
// to MakeOrder.
constexpr int kItems1KiB = 6;
constexpr int kItems64KiB = 600;

BENCHMARK(BM_Decode_DecodeJson)->Arg(kItems1KiB)->Arg(kItems64KiB);
BENCHMARK(BM_Decode_Nlohmann)->Arg(kItems1KiB)->Arg(kItems64KiB);
BENCHMARK(BM_Decode_SimdjsonOnDemand)->Arg(kItems1KiB)->Arg(kItems64KiB);
BENCHMARK(BM_Write_AppendJson)->Arg(kItems1KiB)->Arg(kItems64KiB);
BENCHMARK(BM_Write_NlohmannDump)->Arg(kItems1KiB)->Arg(kItems64KiB);
BENCHMARK(BM_Write_NlohmannToJsonAndDump)->Arg(kItems1KiB)->Arg(kItems64KiB);

}  // namespace

BENCHMARK_MAIN();

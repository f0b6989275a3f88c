/*
 * Measures how fast snapshot JSON is decoded, encoded, and sealed and opened again, with a plain
 * simdjson walk over the same JSON for comparison. Each benchmark builds its sample before the
 * timed loop, with the argument as the number of to-dos and always 20 notes. Throughput is based
 * on the size of the JSON, so the rates can be compared with each other.
 */
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "sample_snapshot.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

// One iteration is a full round trip. The JSON's bytes are counted once, although they are both
// read and written, so this rate is lower than that of either half.
void BM_SnapshotDecodeEncode(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) {
    auto snapshot = decodeSnapshot(json);
    std::string again = encodeSnapshot(*snapshot);
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SnapshotDecodeEncode)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oN);

// The two halves of the above on their own; the decode includes freeing its records.
void BM_SnapshotDecode(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) {
    auto snapshot = decodeSnapshot(json);
    // Keeps the compiler from dropping a decode whose result nothing else uses.
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SnapshotDecode)->Arg(1000)->Arg(100000);

void BM_SnapshotEncode(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  // Decoded once outside the loop, so that only the encoding is timed.
  const auto snapshot = decodeSnapshot(json);
  for (auto _ : state) {
    std::string again = encodeSnapshot(*snapshot);
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SnapshotEncode)->Arg(1000)->Arg(100000);

// The peer: simdjson's own on-demand parser over the same JSON, visiting every member of every
// record and taking each value as its type (strings unescaped into the parser's buffer, nothing
// copied out). The decode and encode above are measured against this rate.
void BM_SimdjsonOnDemandVisit(benchmark::State& state) {
  // simdjson reads in blocks that may run past the end of the text, so it needs the spare bytes a
  // padded_string adds.
  const simdjson::padded_string json(bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20));
  // Kept across iterations so that its buffers are reused instead of allocated for each document.
  simdjson::ondemand::parser parser;
  // Adds up key lengths, string lengths and numbers. The sum means nothing in itself; it makes the
  // parser really produce each value.
  const auto visitRecords = [](simdjson::ondemand::value array, std::size_t& sum) {
    for (auto record : array.get_array()) {
      for (auto field : record.get_object()) {
        // The on-demand parser only moves forward, so the key has to be taken before the value.
        sum += field.unescaped_key().value().size();
        auto value = field.value();
        // Optional members can be null; those fall to the default case and add only their key.
        switch (value.type()) {
          case simdjson::ondemand::json_type::string: sum += value.get_string().value().size(); break;
          case simdjson::ondemand::json_type::number: sum += static_cast<std::size_t>(value.get_int64().value()); break;
          case simdjson::ondemand::json_type::boolean: sum += value.get_bool().value(); break;
          default: break;
        }
      }
    }
  };
  for (auto _ : state) {
    std::size_t sum = 0;
    auto document = parser.iterate(json);
    for (auto field : document.get_object()) {
      const std::string_view key = field.unescaped_key().value();
      // At the top level these two keys hold arrays of records and "schema" a number; any other
      // member is read as a string, so a new member of another type needs a branch of its own.
      if (key == "tasks" || key == "notes") {
        visitRecords(field.value(), sum);
      } else if (key == "schema") {
        sum += static_cast<std::size_t>(field.value().get_int64().value());
      } else {
        sum += field.value().get_string().value().size();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SimdjsonOnDemandVisit)->Arg(10)->Arg(1000)->Arg(100000);

// Seals and opens in the same iteration with the same key, so the time covers both directions
// while the JSON's bytes are counted once.
void BM_SnapshotSealOpen(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  SnapshotKey key;
  key.bytes.fill(0x42);
  for (auto _ : state) {
    auto sealed = VondrelWidgetStore::sealSnapshot(key, json);
    auto opened = VondrelWidgetStore::openSnapshot(key, *sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SnapshotSealOpen)->Arg(50)->Arg(100000);

}  // namespace
}  // namespace vondrel

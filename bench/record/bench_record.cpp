// Validation and schema export of typed records.
#include "platform/record/record.h"

#include <benchmark/benchmark.h>

namespace rec = kivo::record;
namespace json = boost::json;

namespace {

struct Filter {
  std::string field_name;
  std::optional<std::string> root;
  std::vector<std::string> values;
  static void describe(rec::Binder<Filter>& b) {
    b.name("Filter");
    b.field("field_name", &Filter::field_name).description("Field.");
    b.field("root", &Filter::root);
    b.field("values", &Filter::values).default_factory([] { return json::array(); });
  }
};

// A typical request model: ten fields, one nested list of records.
struct Typical {
  std::string id;
  std::optional<std::string> name, description, parent;
  std::optional<std::int64_t> page_size;
  std::optional<bool> include_all, supports_all;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::vector<Filter>> filters;
  std::optional<double> ratio;
  static void describe(rec::Binder<Typical>& b) {
    b.name("Typical").description("A typical request.");
    b.field("id", &Typical::id).description("Id.");
    b.field("name", &Typical::name);
    b.field("description", &Typical::description);
    b.field("parent", &Typical::parent);
    b.field("page_size", &Typical::page_size).default_value(100).ge(1).le(1000);
    b.field("include_all", &Typical::include_all).default_value(false);
    b.field("supports_all", &Typical::supports_all);
    b.field("fields", &Typical::fields);
    b.field("filters", &Typical::filters);
    b.field("ratio", &Typical::ratio);
  }
};

rec::RecordTypePtr wide_type() {
  auto r = std::make_shared<rec::RecordType>();
  r->name = "Wide";
  r->description = "Fifty fields.";
  for (int k = 0; k < 20; ++k)
    r->fields.push_back({.name = "text_" + std::to_string(k),
                         .type = rec::type::optional(rec::type::text()),
                         .default_value = nullptr,
                         .description = "A text."});
  for (int k = 0; k < 15; ++k)
    r->fields.push_back({.name = "int_" + std::to_string(k),
                         .type = rec::type::constrained(rec::type::optional(rec::type::integer()),
                                                        {.ge = 0, .le = 1000000}),
                         .default_value = 1});
  for (int k = 0; k < 10; ++k)
    r->fields.push_back({.name = "flag_" + std::to_string(k),
                         .type = rec::type::boolean(),
                         .default_value = false});
  for (int k = 0; k < 5; ++k)
    r->fields.push_back({.name = "list_" + std::to_string(k),
                         .type = rec::type::list(rec::type::text()),
                         .default_factory = [] { return json::array(); }});
  return r;
}

json::value wide_input() {
  json::object o;
  for (int k = 0; k < 20; ++k) o["text_" + std::to_string(k)] = "value " + std::to_string(k);
  for (int k = 0; k < 15; ++k) o["int_" + std::to_string(k)] = k * 10;
  for (int k = 0; k < 10; ++k) o["flag_" + std::to_string(k)] = k % 2 == 0;
  for (int k = 0; k < 5; ++k) o["list_" + std::to_string(k)] = json::array{"a", "b", "c"};
  return o;
}

const json::value& typical_input() {
  static const json::value v =
      json::parse(R"({"id": "file-123", "name": "report.pdf", "description": "Quarterly",
      "parent": "folder-9", "page_size": 50, "include_all": true, "fields": ["id", "name", "owner.email"],
      "filters": [{"field_name": "status", "values": ["open", "closed"]}, {"field_name": "kind", "root": "items"}],
      "ratio": 0.25, "unknown": 1})");
  return v;
}

void BM_ValidateTypicalStruct(benchmark::State& state) {
  const json::value& in = typical_input();
  for (auto _ : state) benchmark::DoNotOptimize(rec::validate<Typical>(in));
}
BENCHMARK(BM_ValidateTypicalStruct);

void BM_ValidateTypicalJsonText(benchmark::State& state) {
  std::string text = json::serialize(typical_input());
  for (auto _ : state) benchmark::DoNotOptimize(rec::validate_json<Typical>(text));
}
BENCHMARK(BM_ValidateTypicalJsonText);

void BM_ValidateWide50Dynamic(benchmark::State& state) {
  auto t = wide_type();
  json::value in = wide_input();
  for (auto _ : state) benchmark::DoNotOptimize(rec::DynamicRecord::validate(t, in));
}
BENCHMARK(BM_ValidateWide50Dynamic);

void BM_ValidateWide50Refused(benchmark::State& state) {
  auto t = wide_type();
  json::object in = wide_input().as_object();
  for (int k = 0; k < 15; ++k) in["int_" + std::to_string(k)] = "x";
  for (auto _ : state) {
    try {
      rec::DynamicRecord::validate(t, in);
    } catch (const rec::ValidationError& e) {
      benchmark::DoNotOptimize(e.errors().size());
    }
  }
}
BENCHMARK(BM_ValidateWide50Refused);

void BM_SchemaTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rec::json_schema<Typical>());
}
BENCHMARK(BM_SchemaTypical);

void BM_SchemaWide50(benchmark::State& state) {
  auto t = wide_type();
  for (auto _ : state) benchmark::DoNotOptimize(rec::json_schema(*t));
}
BENCHMARK(BM_SchemaWide50);

void BM_DumpTypical(benchmark::State& state) {
  Typical v = rec::validate<Typical>(typical_input());
  for (auto _ : state) benchmark::DoNotOptimize(rec::dump(v, {.exclude_none = true}));
}
BENCHMARK(BM_DumpTypical);

}  // namespace

BENCHMARK_MAIN();

// Every exported schema compiles in ajv (strict, draft 2020-12), and on
// generated samples ajv and our validator agree on accept / refuse.
#include "tests/platform/record/models.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testmodels;

namespace {

struct Constrained {
  std::string code;
  std::optional<std::string> note;
  std::int64_t even = 0;
  double ratio = 0;
  std::vector<std::int64_t> few;
  std::map<std::string, std::int64_t> counts;
  std::variant<std::int64_t, std::string> either;
  std::optional<std::string> level;
  json::value anything;
  static void describe(rec::Binder<Constrained>& b) {
    b.name("Constrained").description("Constraints of every kind.");
    b.field("code", &Constrained::code).pattern("^[a-z]+-\\d+$").min_length(3).max_length(8);
    b.field("note", &Constrained::note).max_length(2);
    b.field("even", &Constrained::even).multiple_of(2).gt(-10).lt(10).default_value(0);
    b.field("ratio", &Constrained::ratio).ge(0).le(1).default_value(0.5);
    b.field("few", &Constrained::few).min_length(1).max_length(2).default_factory([] {
      return json::array{1};
    });
    b.field("counts", &Constrained::counts).default_factory([] { return json::object(); });
    b.field("either", &Constrained::either).default_value(1);
    b.field("level", &Constrained::level)
        .type(rec::type::optional(rec::type::literals({"low", "high"})));
    b.field("anything", &Constrained::anything).default_value(nullptr);
  }
};

const json::array& variants() {
  static const json::array v =
      json::parse(R"([null, 0, -1, 1.5, 7, 2, 1000, 1001, -12, "", "abc", "ab-12",
      "abcdefgh-1", "é", "low", "oauth2", "custom", true, false, [], ["a"], [1], [1, 2, 3], {}, {"k": 1}, {"k": "x"},
      {"type": "string", "field_name": "a", "value": "v"}, {"type": "nope", "field_name": "a"},
      {"label": "x"}, {"label": ""}])")
          .as_array();
  return v;
}

// The base sample with each field left out and replaced by each variant; for
// list and mapping fields also each variant as an element.
json::array samples_for(const rec::RecordType& r, const json::object& base) {
  json::array out;
  out.push_back(base);
  out.push_back(json::object{});
  out.push_back(json::array{});
  out.push_back("text");
  for (const auto& f : r.fields) {
    json::object missing = base;
    missing.erase(f.name);
    out.push_back(missing);
    for (const auto& v : variants()) {
      json::object s = base;
      s[f.name] = v;
      out.push_back(s);
      json::object l = base;
      l[f.name] = json::array{v};
      out.push_back(l);
      json::object m = base;
      m[f.name] = json::object{{"k", v}};
      out.push_back(m);
    }
  }
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(RecordAjv, SchemasCompileAndAgree) {
  const std::filesystem::path node_dir = std::filesystem::path(KIVO_SOURCE_DIR) / "tests" / "node";
  ASSERT_TRUE(std::filesystem::exists(node_dir / "node_modules" / "ajv"))
      << "run scripts/install-deps (npm ci in tests/node)";

  struct Case {
    rec::RecordTypePtr type;
    json::object base;
  };
  std::vector<Case> cases = {
      {rec::record_type<ExposedDefaultHeaders>(), json::parse(R"({"x_api_key": "k"})").as_object()},
      {rec::record_type<BaseRequestModel>(),
       json::parse(
           R"({"response_fields": ["a"], "response_filters": [{"type": "number", "field_name": "n", "value": 1}]})")
           .as_object()},
      {rec::record_type<SearchFileRequest>(),
       json::parse(R"({"page_size": 10, "corpora": "user"})").as_object()},
      {rec::record_type<StringFilter>(),
       json::parse(R"({"field_name": "a", "value": "v"})").as_object()},
      {rec::record_type<NumberRangeFilter>(),
       json::parse(R"({"field_name": "a", "from_value": 1})").as_object()},
      {rec::record_type<DateRangeFilter>(),
       json::parse(R"({"field_name": "a", "type": "date_range"})").as_object()},
      {rec::record_type<Oauth2AuthorizationRequest>(),
       json::parse(R"({"callback_url": "u"})").as_object()},
      {rec::record_type<CustomConfigurationRequest>(),
       json::parse(R"({"configuration": {}})").as_object()},
      {rec::record_type<TreeNode>(),
       json::parse(R"({"label": "a", "children": [{"label": "b"}]})").as_object()},
      {rec::record_type<Constrained>(),
       json::parse(R"({"code": "ab-1", "either": "x"})").as_object()},
  };

  json::array input_cases;
  std::vector<json::array> all_samples;
  for (const auto& c : cases) {
    json::array samples = samples_for(*c.type, c.base);
    all_samples.push_back(samples);
    input_cases.push_back(json::object{
        {"name", c.type->name}, {"schema", rec::json_schema(*c.type)}, {"samples", samples}});
  }
  // Root records: the union of the two authorization requests, and one filter.
  for (auto t : {rec::record_type<IntegrationBody>(), rec::record_type<CustomFieldFilter>()}) {
    json::array samples;
    for (const auto& v : variants()) samples.push_back(v);
    for (const char* s :
         {R"({"callback_url": "u"})", R"({"auth_type": "custom", "callback_url": "u"})",
          R"({"configuration": {}, "auth_type": "oauth2"})",
          R"({"type": "number", "field_name": "a", "value": 2})",
          R"({"type": "number_list", "field_name": "a", "values": [1, "x"]})",
          R"({"type": "string_list", "field_name": "a", "values": ["x"], "ignore_case": null})"})
      samples.push_back(json::parse(s));
    all_samples.push_back(samples);
    cases.push_back({t, {}});
    input_cases.push_back(
        json::object{{"name", t->name}, {"schema", rec::json_schema(*t)}, {"samples", samples}});
  }

  auto file = std::filesystem::temp_directory_path() /
              ("kivo_record_ajv_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream f(file);
    f << json::serialize(json::object{{"cases", input_cases}});
  }
  std::string output = run("node " + (node_dir / "ajv_check.mjs").string() + " " + file.string());
  std::filesystem::remove(file);
  boost::system::error_code ec;
  json::value result = json::parse(output, ec);
  ASSERT_FALSE(ec) << "ajv_check output: " << output.substr(0, 2000);

  std::size_t compared = 0, accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& r = result.as_array()[i].as_object();
    ASSERT_TRUE(r.at("compiled").as_bool()) << cases[i].type->name << ": " << r.at("error") << "\n"
                                            << json::serialize(input_cases[i].at("schema"));
    const auto& plain = r.at("accepted").as_array();
    const auto& tagged = r.at("accepted_tagged").as_array();
    for (std::size_t k = 0; k < all_samples[i].size(); ++k) {
      bool ours = true;
      rec::Context ctx;
      json::array errors;
      rec::validate_value_collect(rec::type::record(cases[i].type), all_samples[i][k], ctx, errors);
      ours = errors.empty();
      accepted += ours ? 1 : 0;
      EXPECT_EQ(ours, plain[k].as_bool())
          << cases[i].type->name << " sample " << json::serialize(all_samples[i][k])
          << " ours: " << json::serialize(errors);
      EXPECT_EQ(ours, tagged[k].as_bool()) << cases[i].type->name << " (ajv discriminator) sample "
                                           << json::serialize(all_samples[i][k]);
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(accepted, 100u);  // both outcomes are well represented
  EXPECT_GT(compared - accepted, 100u);
}

}  // namespace

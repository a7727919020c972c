/*
 * Checks the way from a route handler's call to its finished response, and how a plugin's routes
 * are routed and described. Most wrapper tests go through one helper, which validates a JSON body
 * into the request model, calls a wrapped lambda with it and returns the shaped data and meta.
 * Fields and filters in that body steer the shaping, so a test varies the body as well as the
 * handler's result. The later tests bind arguments directly and use a recording handler, extractor
 * and plugin in place of a real server.
 */
#include "kivo_server_plugins/handler/interface.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "kivo_server_plugins/common/filter/filter.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/response.h"
#include "models.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/json.h"
#include "tests/support/fiber_loop.h"

namespace json = boost::json;
using namespace kivo::handler;
using handler_test::Issue;
using handler_test::ListRequest;
using response::ApiResponse;
using response::PaginationMeta;

namespace {

// Comparing parsed trees ignores whitespace and the order of object members. Checks that depend on
// member order compare serialized text instead.
json::value J(std::string_view t) { return json::parse(t); }

ListRequest request(std::string_view body) { return kivo::record::validate<ListRequest>(J(body)); }

// The title follows from the id, so issue(1, "a") has the title "t1". Assignees stay empty and
// still appear as [] in the answer.
Issue issue(std::int64_t id, std::string login) {
  Issue i;
  i.id = id;
  i.title = "t" + std::to_string(id);
  i.user.login = std::move(login);
  return i;
}

// Runs a handler that takes the request model through the wrapper.
template <class F>
WrappedResponse run(F fn, std::string_view body = "{}") {
  // The parameter name given here must match the one used in args.add below, since the argument is
  // bound by name.
  auto h = make_route_handler("h", std::move(fn), {"request"});
  CallArgs args;
  // The body is validated here, so an invalid one throws before the handler is called.
  args.add("request", Arg::of(request(body)));
  return (*wrap_response(h))(args);
}

}  // namespace

TEST(WrapperTest, ResultShapes) {
  // An array is never a pair: two records are the data, meta is null.
  auto two = run([](const ListRequest&) {
    // Exactly two elements is the telling size, as it is the one that could be mistaken for data
    // plus metadata.
    return std::vector<Issue>{issue(1, "a"), issue(2, "b")};
  });
  EXPECT_EQ(two.kind, WrappedResponse::Kind::Envelope);
  EXPECT_EQ(two.status_code, 200);
  EXPECT_EQ(two.envelope(), J(R"({"data":[{"id":1,"title":"t1","user":{"login":"a"},"assignees":[]},
                                       {"id":2,"title":"t2","user":{"login":"b"},"assignees":[]}],"meta":null})"));

  // A pair: metadata reaches meta without the data conversions.
  auto pair = run([](const ListRequest&) {
    // Both halves use camel case on purpose: userName must become user_name, while nextPage must
    // stay as it is.
    return std::pair{J(R"({"userName":"x"})"), J(R"({"nextPage":2})")};
  });
  EXPECT_EQ(pair.envelope(), J(R"({"data":{"user_name":"x"},"meta":{"nextPage":2}})"));
  auto paged = run([](const ListRequest&) {
    return std::pair{issue(1, "a"), PaginationMeta{1, 10, 42}};
  });
  // Compared as text, which also fixes the member order page, limit, total.
  EXPECT_EQ(json::serialize(paged.meta), R"({"page":1,"limit":10,"total":42})");

  // A ready envelope without metadata.
  auto envelope = run([](const ListRequest&) {
    ApiResponse<> r;
    r.data = J(R"({"A":1})");
    return r;
  });
  EXPECT_EQ(json::serialize(envelope.envelope()), R"({"data":{"a":1},"meta":null})");

  // A group of two values is a pair; a group of three values is one value.
  auto two_tuple = run([](const ListRequest&) {
    return std::tuple{J(R"({"userName":"x"})"), PaginationMeta{1, 2, 3}};
  });
  EXPECT_EQ(two_tuple.envelope(),
            J(R"({"data":{"user_name":"x"},"meta":{"page":1,"limit":2,"total":3}})"));
  auto three = run([](const ListRequest&) { return std::tuple{1, std::string("b"), true}; });
  EXPECT_EQ(three.envelope(), J(R"({"data":[1,"b",true],"meta":null})"));

  // A plain response alone gives its status and its body as data; in a pair, status 200.
  auto plain = run([](const ListRequest&) {
    // The body is text, so it has to be parsed as JSON before its keys can be converted.
    return std::make_shared<Response>(201, R"({"userName":"x"})", "application/json");
  });
  EXPECT_EQ(plain.status_code, 201);
  EXPECT_EQ(plain.envelope(), J(R"({"data":{"user_name":"x"},"meta":null})"));
  auto plain_pair = run([](const ListRequest&) {
    // The 201 given here does not reach the result, because the pair's envelope answers with 200.
    return std::pair{std::make_shared<Response>(201, R"([1])"), J(R"({"m":1})")};
  });
  EXPECT_EQ(plain_pair.status_code, 200);
  EXPECT_EQ(plain_pair.envelope(), J(R"({"data":[1],"meta":{"m":1}})"));
}

TEST(WrapperTest, RedirectsAndStreamsPassUnchanged) {
  // The handler returns this very pointer, so the test can check identity and not just equal
  // contents.
  auto redirect = std::make_shared<RedirectResponse>("https://example.test/cb?x=1", 307);
  // The body asks for a field selection although a redirect has no data to select from. It must
  // have no effect.
  auto r =
      run([redirect](const ListRequest&) { return redirect; }, R"({"response_fields":["id"]})");
  EXPECT_EQ(r.kind, WrappedResponse::Kind::Redirect);
  EXPECT_EQ(r.status_code, 307);
  EXPECT_EQ(r.response, redirect);
  EXPECT_EQ(r.response->header("Location"), "https://example.test/cb?x=1");
  EXPECT_TRUE(r.data.is_null() && r.meta.is_null());

  // The generator ends at once, which is enough here because the test compares the pointer and
  // does not read the stream.
  auto stream = std::make_shared<StreamingResponse>([] { return std::optional<std::string>(); });
  auto s = run([stream](const ListRequest&) { return stream; });
  EXPECT_EQ(s.kind, WrappedResponse::Kind::Streamed);
  EXPECT_EQ(s.response, stream);

  // A streamed response as the first member of a pair has no body to read.
  EXPECT_THROW(run([stream](const ListRequest&) {
                 return std::pair{stream, 1};
               }),
               std::logic_error);
}

TEST(WrapperTest, FiltersThenFieldSelectionFromTheRequestModel) {
  auto issues = [](const ListRequest&) {
    // The third state is in upper case. The last case below keeps that element, so the string
    // filter matches without regard to case.
    return J(R"([{"id":1,"state":"open","user":{"login":"a","id":9}},
                 {"id":2,"state":"closed","user":{"login":"b","id":8}},
                 {"id":3,"state":"OPEN","user":{"login":"c","id":7}}])");
  };
  struct Case {
    const char* body;
    const char* data;
  };
  // A missing, an empty and a null list all mean no restriction. In particular, an empty field
  // list does not strip every member.
  const Case cases[] = {
      {R"({})",
       R"([{"id":1,"state":"open","user":{"login":"a","id":9}},{"id":2,"state":"closed","user":{"login":"b","id":8}},{"id":3,"state":"OPEN","user":{"login":"c","id":7}}])"},
      {R"({"response_fields":[],"response_filters":[]})",
       R"([{"id":1,"state":"open","user":{"login":"a","id":9}},{"id":2,"state":"closed","user":{"login":"b","id":8}},{"id":3,"state":"OPEN","user":{"login":"c","id":7}}])"},
      {R"({"response_fields":null,"response_filters":null})",
       R"([{"id":1,"state":"open","user":{"login":"a","id":9}},{"id":2,"state":"closed","user":{"login":"b","id":8}},{"id":3,"state":"OPEN","user":{"login":"c","id":7}}])"},
      // The filter tests a member that the selection then drops.
      {R"({"response_fields":["id","user.login"],"response_filters":[{"type":"string","field_name":"state","value":"open"}]})",
       R"([{"id":1,"user":{"login":"a"}},{"id":3,"user":{"login":"c"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(run(issues, c.body).envelope(),
              J(std::string(R"({"data":)") + c.data + R"(,"meta":null})"));
  }
}

// A status marker answers whole: the caller's fields and filters are for the finished data.
TEST(WrapperTest, StatusMarkersIgnoreFieldsAndFilters) {
  // The marker below has neither an id nor a state, so applying this selection to it would leave
  // nothing of it.
  const char* body =
      R"({"response_fields":["id"],"response_filters":[{"type":"string","field_name":"state","value":"open"}]})";
  auto marker = [](const ListRequest&) {
    return HandlerResult::status_marker(J(R"({"is_processing":true,"folder_id":"f"})"));
  };
  EXPECT_EQ(run(marker, body).envelope(),
            J(R"({"data":{"is_processing":true,"folder_id":"f"},"meta":null})"));
  auto finished = [](const ListRequest&) {
    // With is_processing false the value counts as finished data, so the selection applies and
    // leaves just the id.
    return HandlerResult::marker_or_data(J(R"({"is_processing":false,"id":1,"state":"open"})"));
  };
  EXPECT_EQ(run(finished, body).envelope(), J(R"({"data":{"id":1},"meta":null})"));
}

TEST(WrapperTest, KeysAreSnakeCasedBeforeFiltering) {
  // Later elements carry keys to convert: the result is that of converting, then filtering.
  const char* body = R"({"response_filters":[
      {"type":"string","field_name":"state","value":"open"},
      {"type":"string","root":"labels","field_name":"label_name","value":"bug"}]})";
  auto data = [](const ListRequest&) {
    // The second element matches only after State and labelName are converted. The fourth becomes
    // issue_state, which is not the filtered field, so it is dropped. The filter with a root trims
    // the label lists and leaves their elements in place.
    return J(R"([{"state":"open","labels":[{"label_name":"bug"},{"label_name":"x"}]},
                 {"State":"open","labels":[{"labelName":"bug"},{"labelName":"y"}]},
                 {"state":"closed","labels":[]},
                 {"issueState":"open"}])");
  };
  EXPECT_EQ(run(data, body).envelope(),
            J(R"({"data":[{"state":"open","labels":[{"label_name":"bug"}]},
                          {"state":"open","labels":[{"label_name":"bug"}]}],"meta":null})"));
  auto single = [](const ListRequest&) {
    // A root filter also works on a single object: Labels becomes labels first, then the entry "z"
    // is removed from the list.
    return J(R"({"Labels":[{"labelName":"bug"},{"labelName":"z"}]})");
  };
  EXPECT_EQ(
      run(single,
          R"({"response_filters":[{"type":"string","root":"labels","field_name":"label_name","value":"bug"}]})")
          .envelope(),
      J(R"({"data":{"labels":[{"label_name":"bug"}]},"meta":null})"));
}

// The envelope's text, written without the tree, is the tree's compact text.
TEST(WrapperTest, EnvelopeTextIsTheTreesText) {
  // NaN has no JSON form, so no text is spelled out for it. The test requires only that both ways
  // of writing agree, as it does for escapes, an empty object and a long string.
  const json::value data_cases[] = {nullptr, J(R"({"has_integration":true})"),
                                    J(R"([1.5,"a\"b\n\u00e9",{}])"),
                                    json::value(std::string(5000, 'x')), json::value(std::nan(""))};
  const json::value meta_cases[] = {nullptr, J(R"({"page":1,"next":"t\u0001"})")};
  for (const auto& data : data_cases)
    for (const auto& meta : meta_cases)
      EXPECT_EQ(response::envelope_text(data, meta),
                kivo::json_text::compact(response::make_envelope(data, meta)));
}

// A converted or selected answer stays in the arena it was built in, envelope included: it is
// not copied back node by node into the default heap.
TEST(WrapperTest, ConvertedAndSelectedAnswersStayInTheirArena) {
  // This data needs its keys converted, while the next needs no conversion and is changed only by
  // the field selection. Each case therefore rebuilds the answer for one reason alone.
  auto camel = [](const ListRequest&) { return J(R"({"teamMemberSpend":[{"spendCents":1}]})"); };
  auto plain = [](const ListRequest&) { return J(R"([{"id":1,"state":"open"}])"); };
  struct Case {
    std::function<json::value(const ListRequest&)> handler;
    const char* body;
    const char* envelope;
  };
  const Case cases[] = {
      {camel, "{}", R"({"data":{"team_member_spend":[{"spend_cents":1}]},"meta":null})"},
      {plain, R"({"response_fields":["id"]})", R"({"data":[{"id":1}],"meta":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto out = run(c.handler, c.body);
    EXPECT_EQ(out.envelope(), J(c.envelope));
    // A default-constructed storage_ptr refers to the default memory resource, so a different
    // pointer shows that the data lives elsewhere.
    EXPECT_NE(out.data.storage().get(), json::storage_ptr().get());
    // Boost.JSON moves a value cheaply only between equal storages and copies it otherwise, so the
    // envelope has to use the data's storage.
    EXPECT_EQ(out.envelope().storage().get(), out.data.storage().get());
  }
}

// Data as deep as the deepest parse here admits (256 levels, cached answers) is converted,
// filtered, selected and written on a handler's stack.
TEST(WrapperTest, DeepestParsedDataIsShapedOnAHandlersStack) {
  constexpr int DEPTH = 256;
  // Wraps the number 1 in DEPTH - 1 = 255 containers: arrays for an empty key, otherwise objects
  // with that key.
  const auto nest = [](const std::string& key) {
    std::string text;
    for (int i = 1; i < DEPTH; ++i) text += key.empty() ? "[" : "{\"" + key + "\":";
    text += "1";
    for (int i = 1; i < DEPTH; ++i) text += key.empty() ? "]" : "}";
    return text;
  };
  json::parse_options deep;
  // Boost.JSON refuses more than 32 levels by default, so the limit must be raised for these texts
  // to parse at all.
  deep.max_depth = DEPTH;
  // The outer array brings the object text to 1 + 255 = 256 levels, exactly the limit. The array
  // text has 255.
  const std::string objects = "[" + nest("aB") + "]", arrays = nest("");
  // Fields and root use the converted name a_b, not the aB of the source. The root path ends at an
  // object and not at a list, so the filter removes nothing.
  const char* body = R"({"response_fields":["a_b", "x"],
      "response_filters":[{"type":"string","root":"a_b.a_b","field_name":"q","value":"v"}]})";
  std::string shaped_objects, shaped_arrays;
  kivo::test_support::FiberLoop loop;
  // Parsing, shaping and writing run inside the loop's callback. The texts are stored outside it
  // and compared after the loop has returned.
  loop.run(1, [&](int) {
    const auto answer = [&](const std::string& text) {
      const auto r = run([&](const ListRequest&) { return json::parse(text, {}, deep); }, body);
      return response::envelope_text(r.data, r.meta);
    };
    shaped_objects = answer(objects);
    shaped_arrays = answer(arrays);
  });
  // Each aB has become a_b, down to the innermost level.
  EXPECT_EQ(shaped_objects, R"({"data":)" + std::string("[") + nest("a_b") + R"(],"meta":null})");
  // Arrays have no keys to convert or select, so the text must come back as it was, despite the
  // requested fields.
  EXPECT_EQ(shaped_arrays, R"({"data":)" + arrays + R"(,"meta":null})");
}

// The wrapper filters and selects in one pass; the answer is that of the steps one after the
// other: snake_case keys, filters, field selection.
TEST(WrapperTest, OnePassAgreesWithTheStepsInTurn) {
  // The first filter decides whether a whole element stays. The two with a root only trim the list
  // found at that path.
  const char* regular = R"({"type":"string","field_name":"state","value":"open"})";
  const char* root = R"({"type":"string","root":"labels","field_name":"name","value":"bug"})";
  const char* nested_root =
      R"({"type":"string","root":"pr.labels","field_name":"name","value":"bug"})";
  struct Case {
    const char* name;
    const char* data;
    std::vector<const char*> filters;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"array, regular and root filters",
       R"([{"id":1,"state":"open","labels":[{"name":"bug","id":1},{"name":"x"}],"user":{"login":"a","id":1}},
           {"id":2,"state":"closed","labels":[],"user":{"login":"b"}},
           {"id":3,"state":"open","labels":[{"name":"x"}]}])",
       {regular, root},
       {"id", "labels.name", "user.login"}},
      {"single object, root filter",
       R"({"pr":{"labels":[{"name":"bug"},{"name":"y"}],"t":1},"other":2})",
       {nested_root, regular},
       {"pr.labels"}},
      {"keys to convert after the first element",
       R"([{"id":1,"state":"open","labels":[{"name":"bug"},{"name":"x"}]},
           {"ID":2,"State":"open","Labels":[{"Name":"bug"},{"Name":"z"}]},
           {"id":3,"state":"closed"}])",
       {regular, root},
       {"id", "labels"}},
      {"a non-object element turns regular filtering off",
       R"([{"id":1,"state":"closed","labels":[{"name":"bug"},{"name":"x"}]},7,"t"])",
       {regular, root},
       {"id", "labels"}},
      {"root filter only",
       R"([{"id":1,"labels":[{"name":"x"}]},{"id":2,"labels":[{"name":"bug"}],"z":0}])",
       {root},
       {"labels", "id"}},
      {"nothing passes", R"([{"id":1,"state":"closed"}])", {regular}, {"id"}},
      {"selection of missing members",
       R"([{"id":1,"state":"open"}])",
       {regular},
       {"nope", "state.deeper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with the bracket, so a size above 1 means that a filter is already there and a comma
    // is needed.
    std::string filters = "[";
    for (const char* f : c.filters) filters += std::string(filters.size() > 1 ? "," : "") + f;
    filters += "]";
    json::object body{{"response_filters", J(filters)},
                      {"response_fields", json::value_from(c.fields)}};
    // Parsed from the same text that the wrapped call gets, so both ways work with the same
    // filters.
    ListRequest model = request(json::serialize(body));
    // Read from the inside out: keys are converted, then filters run, then fields are selected.
    // Selecting earlier would remove members such as state that the filters still have to test.
    json::value expected = kivo_core::filter_json(
        kivo::common::filter::filter_items_by_custom_fields(
            kivo_core::convert_keys_to_snake_case(J(c.data)), model.response_filters),
        c.fields);
    json::value source = J(c.data);
    EXPECT_EQ(run([&](const ListRequest&) { return source; }, json::serialize(body)).data,
              expected);
    // One result is also spelled out, because the comparison above would pass if both ways made
    // the same mistake. Element 1 keeps only the label "bug", element 2 is closed and goes, and
    // element 3 stays with an emptied label list.
    if (&c == &cases[0]) {
      EXPECT_EQ(
          expected,
          J(R"([{"id":1,"labels":[{"name":"bug"}],"user":{"login":"a"}},{"id":3,"labels":[]}])"));
    }
  }
  // An error after some elements were kept ends the call all the same.
  EXPECT_THROW(
      run([](const ListRequest&) { return J(R"([{"state":"open","id":1},{"state":5}])"); },
          R"({"response_fields":["id"],"response_filters":[{"type":"string","field_name":"state","value":"open"}]})"),
      std::invalid_argument);
}

TEST(WrapperTest, AModelPassedByNameWinsOverOnePassedByPosition) {
  auto h = make_route_handler(
      "two", [](const ListRequest&, const ListRequest&) { return J(R"([{"id":1,"x":2}])"); },
      {"first", "second"});
  // The first model asks only for id and the second asks for nothing. The answer keeps x, so the
  // model passed by name supplied the settings.
  CallArgs args;
  args.add(Arg::of(request(R"({"response_fields":["id"]})")));
  args.add("second", Arg::of(request("{}")));
  EXPECT_EQ((*wrap_response(h))(args).envelope(), J(R"({"data":[{"id":1,"x":2}],"meta":null})"));

  // With both passed by position the first model decides, and x is dropped.
  CallArgs positional_only;
  positional_only.add(Arg::of(request(R"({"response_fields":["id"]})")));
  positional_only.add(Arg::of(request("{}")));
  EXPECT_EQ((*wrap_response(h))(positional_only).envelope(),
            J(R"({"data":[{"id":1}],"meta":null})"));
}

TEST(WrapperTest, FailuresPassThroughUnchanged) {
  // A filter that meets a field value of the wrong kind is a caller error (a value error).
  try {
    run([](const ListRequest&) { return J(R"([{"state":3}])"); },
        R"({"response_filters":[{"type":"string","field_name":"state","value":"open"}]})");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Field value 3 is not a string");
    // current_exception is meaningful only while the exception is being handled, so the mapping
    // has to be called inside this catch block.
    kivo_core::ErrorAnswer answer = kivo_core::map_exception(std::current_exception(), "test");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, J(R"({"detail":"Field value 3 is not a string"})"));
  }
  // The type is local to this test, so the wrapper cannot know it. Catching it as Boom shows that
  // it was not replaced by another exception.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The return type must be written out, because a lambda that only throws would be deduced to
  // return void.
  EXPECT_THROW(run([](const ListRequest&) -> HandlerResult { throw Boom("x"); }), Boom);
}

TEST(WrapperTest, CarriesTheHandlersIdentity) {
  auto h = make_route_handler(
      "list_issues", [](const ListRequest&, const ExposedDefaultHeaders&) { return 1; },
      {"request", "headers"}, "List the issues.\n    Indented line.");
  // The mark is set on the handler before wrapping, and the wrapper must report it.
  public_route(h);
  auto w = wrap_response(h);
  EXPECT_EQ(w->handler(), h);
  EXPECT_EQ(w->name(), "list_issues");
  EXPECT_EQ(w->doc(), "List the issues.\n    Indented line.");
  // Stops the test before the indexing below could run past the list.
  ASSERT_EQ(w->params().size(), 2u);
  EXPECT_EQ(w->params()[0].kind, ParamKind::RequestModel);
  EXPECT_EQ(w->params()[1].kind, ParamKind::Headers);
  EXPECT_TRUE(w->marker("__public__"));
  EXPECT_FALSE(w->marker("__exclude_from_mcp__"));
}

TEST(RouteHandlerTest, BindsArgumentsByPositionNameAndDefault) {
  // Limit gets its default from the list of names, while cursor needs none because an empty
  // optional can stand in for it.
  auto h = make_route_handler(
      "f",
      [](const std::string& id, std::int64_t limit, std::optional<std::string> cursor) {
        return json::value(id + ":" + std::to_string(limit) + ":" + cursor.value_or("-"));
      },
      {"id", {"limit", 10}, "cursor"});
  ASSERT_EQ(h->params().size(), 3u);
  EXPECT_EQ(h->params()[0].kind, ParamKind::PathValue);
  EXPECT_FALSE(h->params()[0].has_default);
  EXPECT_TRUE(h->params()[1].has_default);
  EXPECT_TRUE(h->params()[2].has_default);
  // Only id is given, so limit falls back to 10 and the empty cursor prints as "-".
  EXPECT_EQ(h->call(CallArgs().add(Arg::of(std::string("a")))).data(), "a:10:-");
  EXPECT_EQ(
      h->call(
           CallArgs().add("cursor", Arg::of(std::string("c"))).add("id", Arg::of(std::string("b"))))
          .data(),
      "b:10:c");
  kivo::record::Context ctx;
  EXPECT_EQ(
      h->call(
           CallArgs().add(Arg::of(std::string("a"))).add("limit", h->params()[1].from_json(5, ctx)))
          .data(),
      "a:5:-");
  // The id has no default, so leaving it out is an error. The next two lines cover a value of the
  // wrong type and a name that the handler does not have.
  EXPECT_THROW(h->call(CallArgs()), std::invalid_argument);
  EXPECT_THROW(h->call(CallArgs().add(Arg::of(3))), std::invalid_argument);
  EXPECT_THROW(h->call(CallArgs().add(Arg::of(std::string("a"))).add("nope", Arg::of(1))),
               std::invalid_argument);
  // The list of names must cover the parameters: one parameter with no name is refused when the
  // handler is made, not when it is called.
  EXPECT_THROW(make_route_handler("g", [](int) { return 1; }, {}), std::invalid_argument);

  // A request model is validated from JSON through its parameter.
  auto m = make_route_handler("m", [](const ListRequest& r) { return json::value(r.repo); },
                              {"request"});
  // The reference points into the handler's parameter list, so m has to stay alive while it is
  // used.
  const ParamInfo& p = m->params()[0];
  EXPECT_EQ(p.kind, ParamKind::RequestModel);
  Arg model = p.from_json(J(R"({"repo":"r"})"), ctx);
  ASSERT_NE(model.request_model(), nullptr);
  EXPECT_EQ(m->call(CallArgs().add(model)).data(), "r");
  // The conversion itself reports the bad value, before any handler is called.
  EXPECT_THROW(p.from_json(J(R"({"limit":"many"})"), ctx), kivo::record::ValidationError);
}

// ---- Handler base -------------------------------------------------------------

namespace {

// Counts how often a request body schema is requested and returns whatever the test has put in
// body. The counter is mutable because the overridden method is const.
class CountingExtractor : public BaseSchemaExtractor {
 public:
  mutable int body_calls = 0;
  std::optional<json::object> body;
  std::optional<json::object> get_request_body(const RouteHandler&) const override {
    ++body_calls;
    return body;
  }
};

// Records what the base class asks for instead of serving requests. The extractor is returned by
// reference to a member, so it is valid only as long as this handler.
class TestHandler : public HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  mutable int extractor_calls = 0;
  CountingExtractor extractor;
  std::vector<std::pair<std::string, std::shared_ptr<Router>>> routed;

  const SchemaExtractor& get_schema_extractor() const override {
    ++extractor_calls;
    return extractor;
  }
  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override {
    routed.emplace_back(prefix, router);
  }
};

// Takes its router from the services it is built with, as find gives it. A bundle without a router
// yields the plugin that has no routes to describe.
struct TestPlugin : kivo_core::Plugin, PluginRouter {
  explicit TestPlugin(const kivo_core::ServiceBundle& services) : kivo_core::Plugin(services) {
    router = services.find<Router>();
    name = "github";
  }
};

}  // namespace

TEST(HttpHandlerTest, InjectionsGiveEveryPluginItsOwnRouter) {
  TestHandler handler;
  EXPECT_EQ(handler.base_api_prefix, "/api");
  EXPECT_EQ(handler.authentication_schema, nullptr);
  kivo_core::ServiceBundle bundle = handler.create_injections();
  auto a = bundle.get<Router>(), b = bundle.get<Router>();
  // The bundle creates a router at each request instead of sharing one, which keeps the routes of
  // different plugins apart.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->get_routes().empty());

  TestPlugin plugin(bundle);
  // Routing receives the plugin's name as prefix together with the router that the plugin took
  // from the bundle.
  handler.initialize_plugin(plugin);
  ASSERT_EQ(handler.routed.size(), 1u);
  EXPECT_EQ(handler.routed[0].first, "github");
  EXPECT_EQ(handler.routed[0].second, plugin.router);
  HttpHandler::initialize_plugin(nullptr, plugin);  // does nothing
  EXPECT_EQ(handler.routed.size(), 1u);

  auto redirect = handler.redirect("/somewhere");
  // No status is passed to redirect, so 302 is its default.
  EXPECT_EQ(redirect->status_code(), 302);
  EXPECT_EQ(redirect->url(), "/somewhere");
}

TEST(HttpHandlerTest, PluginRoutesDescribeEveryRoute) {
  TestHandler handler;
  kivo_core::ServiceBundle bundle = handler.create_injections();

  kivo_core::ServiceBundle no_router;
  TestPlugin without(no_router);
  EXPECT_TRUE(handler.get_plugin_routes(without).empty());
  EXPECT_EQ(handler.extractor_calls, 0) << "no extractor is asked for a plugin without router";

  TestPlugin plugin(bundle);
  // The two handlers differ in whether they have a description. The second is registered under two
  // methods to vary the method alone.
  auto documented = make_route_handler(
      "list_issues", [](const ListRequest&) { return 1; }, {"request"}, "Lists.");
  auto undocumented =
      make_route_handler("get_thing", [](const ListRequest&) { return 1; }, {"request"});
  plugin.router->post("/list_issues")(documented);
  plugin.router->get("/get_thing")(undocumented);
  plugin.router->put("/empty_body")(undocumented);

  json::array routes = handler.get_plugin_routes(plugin);
  // The extractor is fetched once for the whole list, not once for each of the three routes.
  EXPECT_EQ(handler.extractor_calls, 1);
  ASSERT_EQ(routes.size(), 3u);
  const json::object& first = routes[0].as_object();
  // Collected in iteration order, which in Boost.JSON is insertion order here, so this fixes the
  // order of the members as well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "plugin_path", "path", "docstring",
                                            "parameters", "response"}))
      << "no request_body when the extractor gives none";
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("plugin_path"), "/list_issues");
  EXPECT_EQ(first.at("path"), "/apigithub/list_issues");
  EXPECT_EQ(first.at("docstring"), "Lists.");
  EXPECT_EQ(routes[1].at("docstring"), "No description available");
  // The two calls come from the POST and the PUT route.
  EXPECT_EQ(handler.extractor.body_calls, 2) << "GET routes are not asked for a body";

  handler.extractor.body = json::object{{"type", "object"}};
  // The plugin name is appended to the prefix as it stands, so the slash between them comes from
  // the prefix: "/api/" + "github" + "/list_issues".
  handler.base_api_prefix = "/api/";
  // The reference named first points into the old array and must not be used after this
  // assignment.
  routes = handler.get_plugin_routes(plugin);
  EXPECT_EQ(routes[0].at("path"), "/api/github/list_issues");
  EXPECT_EQ(routes[0].at("request_body"), J(R"({"type":"object"})"));
  EXPECT_FALSE(routes[1].as_object().contains("request_body"));
  // An empty object is a present value, unlike the missing one at the start, yet it must also
  // produce no request_body member.
  handler.extractor.body = json::object{};
  routes = handler.get_plugin_routes(plugin);
  EXPECT_FALSE(routes[2].as_object().contains("request_body")) << "an empty body is left out";
}

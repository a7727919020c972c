/*
 * Registers small handlers on a Router and checks the route list it returns: its order, how
 * repeats are treated, and which handler object each entry holds. Registration takes two steps, as
 * in r.get(path)(handler): the first call yields a registrar and applying that registrar adds the
 * route. Both the registrars and the marker functions hand back the handler they were given, so
 * calls can be nested and identity can be compared. Since entries refer to the same object, a
 * marker set after registration shows up in the list as well.
 */
#include "kivo_server_plugins/handler/router.h"

#include <gtest/gtest.h>

#include "kivo_server_plugins/handler/decorators.h"

using namespace kivo::handler;

namespace {

// Each call makes a separate object, so two handlers with the same name would still compare
// unequal. The tests rely on this to tell which registration won.
RouteHandler handler(std::string name) {
  return make_route_handler(std::move(name), [] { return HandlerResult(boost::json::value(1)); });
}

// Flattens the entries into tuples, which compare with ==, so a test can check a whole route or a
// whole list at once. The router's order is kept.
std::vector<std::tuple<HttpMethod, std::string, RouteHandler>> triples(const Router& r) {
  std::vector<std::tuple<HttpMethod, std::string, RouteHandler>> out;
  for (const auto& e : r.get_routes()) out.emplace_back(e.method, e.path, e.handler);
  return out;
}

}  // namespace

TEST(HttpMethodTest, NamesValuesAndTextForm) {
  const std::pair<HttpMethod, const char*> members[] = {
      {HttpMethod::GET, "GET"},        {HttpMethod::POST, "POST"},     {HttpMethod::PUT, "PUT"},
      {HttpMethod::PATCH, "PATCH"},    {HttpMethod::DELETE, "DELETE"}, {HttpMethod::HEAD, "HEAD"},
      {HttpMethod::OPTIONS, "OPTIONS"}};
  // The numeric values are part of the contract: they run from 1 in the order of the table, so GET
  // is 1 and OPTIONS is 7. Reordering the enumerators would fail here.
  int value = 1;
  for (const auto& [m, name] : members) {
    EXPECT_EQ(static_cast<int>(m), value++);
    EXPECT_EQ(method_name(m), name);
    EXPECT_EQ(to_string(m), std::string("HttpMethod.") + name);
  }
}

TEST(RouterTest, ListsPathsInFirstRegistrationOrderWithTheirMethodsTogether) {
  Router r;
  EXPECT_TRUE(r.get_routes().empty());
  auto a = handler("a"), b = handler("b"), c = handler("c");
  r.post("/integrations")(a);
  r.get("/integration-exists")(b);
  r.get("/integrations")(c);
  // Calls were made in the order a, b, c, but the list reads a, c, b. The path "/integrations" was
  // seen first, so its later GET is grouped with its POST, ahead of "/integration-exists".
  auto routes = triples(r);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0], std::make_tuple(HttpMethod::POST, std::string("/integrations"), a));
  EXPECT_EQ(routes[1], std::make_tuple(HttpMethod::GET, std::string("/integrations"), c));
  EXPECT_EQ(routes[2], std::make_tuple(HttpMethod::GET, std::string("/integration-exists"), b));
}

TEST(RouterTest, RepeatedRegistrationReplacesInPlace) {
  Router r;
  auto h1 = handler("h1"), h2 = handler("h2"), other = handler("o");
  r.post("/integrations")(h1);
  r.put("/x")(other);
  // Same method and same path as the first route, so h2 takes over slot 0 and the count stays at
  // 2. The route is not moved behind "/x".
  r.add_route(HttpMethod::POST, "/integrations", h2);
  auto routes = triples(r);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], std::make_tuple(HttpMethod::POST, std::string("/integrations"), h2));
}

TEST(RouterTest, RouteRegistrarRegistersEachMethodAndGivesBackTheSameObject) {
  Router r;
  auto h = handler("users");
  auto registrar = r.route("/users", {HttpMethod::POST, HttpMethod::PUT});
  EXPECT_TRUE(r.get_routes().empty()) << "registration happens when the registrar is applied";
  EXPECT_EQ(registrar(h), h);
  auto routes = triples(r);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], std::make_tuple(HttpMethod::POST, std::string("/users"), h));
  EXPECT_EQ(routes[1], std::make_tuple(HttpMethod::PUT, std::string("/users"), h));

  Router empty;
  // With no methods to register, the registrar adds nothing but still returns the handler, so a
  // chained call keeps working.
  EXPECT_EQ(empty.route("/none", std::vector<HttpMethod>{})(h), h);
  EXPECT_TRUE(empty.get_routes().empty());

  Router one, seq;
  // Passing a single method must mean the same as passing a list of one.
  one.route("/u", HttpMethod::GET)(h);
  seq.route("/u", std::vector{HttpMethod::GET})(h);
  EXPECT_EQ(triples(one), triples(seq));

  Router shorthands;
  shorthands.patch("/p")(h);
  shorthands.delete_("/d")(h);
  auto s = triples(shorthands);
  EXPECT_EQ(std::get<0>(s[0]), HttpMethod::PATCH);
  EXPECT_EQ(std::get<0>(s[1]), HttpMethod::DELETE);
}

TEST(RouterTest, PathsAreTakenAsWritten) {
  Router r;
  auto h = handler("h");
  // No normalizing takes place: a trailing slash or a different letter case makes a separate
  // route, and the braces of a path parameter are kept as text. The four registrations therefore
  // give four entries.
  r.get("/users")(h);
  r.get("/users/")(h);
  r.get("/Users")(h);
  r.get("/integrations/{user_identifier}")(h);
  auto routes = triples(r);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(std::get<1>(routes[3]), "/integrations/{user_identifier}");
}

TEST(RouterTest, ReturnedSequenceIsACopy) {
  Router r;
  r.get("/a")(handler("a"));
  auto first = r.get_routes();
  first.clear();
  r.get("/b")(handler("b"));
  // Clearing the returned list left "/a" registered, so the router now has two routes. The earlier
  // copy also stays empty, as it does not follow later registrations.
  EXPECT_EQ(r.get_routes().size(), 2u);
  EXPECT_TRUE(first.empty());
}

TEST(MarkersTest, MarkTheVeryObjectInEitherOrder) {
  Router r;
  auto plain = handler("plain");
  auto late = handler("late");
  auto early = handler("early");
  r.get("/plain")(plain);
  r.post("/late")(late);
  EXPECT_FALSE(plain->is_public());
  EXPECT_FALSE(plain->is_excluded_from_mcp());
  EXPECT_FALSE(plain->marker("__public__"));

  // Marked after registration: the listed entry carries the marker.
  EXPECT_EQ(exclude_from_mcp(late), late);
  // Index 1 is the "/late" route, the second path registered. The marker is read through the
  // router and not through the local handle, which shows both lead to one object.
  EXPECT_TRUE(r.get_routes()[1].handler->marker("__exclude_from_mcp__"));

  // Marked before registration, twice, and with both markers.
  r.get("/auth-schema")(public_route(public_route(exclude_from_mcp(early))));
  const auto listed = r.get_routes()[2].handler;
  // Three nested marker calls returned the original object and not a wrapper around it. Marking it
  // public twice does no harm, and the two markers do not displace each other.
  EXPECT_EQ(listed, early);
  EXPECT_TRUE(listed->is_public());
  EXPECT_TRUE(listed->is_excluded_from_mcp());
  EXPECT_EQ(listed->name(), "early");
}

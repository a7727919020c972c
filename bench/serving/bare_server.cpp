// The bare web server: one handler answering a small JSON object, the baseline of the serving
// figures. Prints "PORT=<n>" once listening.
#include <iostream>

#include <boost/json/object.hpp>

#include "platform/web/server.h"

int main() {
  auto app = std::make_shared<kivo::web::App>();
  app->route({"GET", "POST"}, "/ping", [](kivo::web::Request&) {
    return kivo::web::json_response(200, boost::json::object{{"data", "pong"}, {"meta", nullptr}});
  });
  kivo::web::ServerOptions options;
  kivo::web::Server server(app, options);
  server.start();
  std::cout << "PORT=" << server.port() << std::endl;
  server.run_until_signal();
}

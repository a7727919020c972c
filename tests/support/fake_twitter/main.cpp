// The Twitter stand-in as a process: prints {"twitter": root_url} on one line, then serves
// until its standard input closes.
#include <iostream>

#include <boost/json/serialize.hpp>

#include "tests/support/fake_twitter/fake_twitter.h"

int main() {
  kivo::testing::FakeTwitter twitter;
  twitter.add_user({{"id", "2244994945"}, {"name", "Ana"}, {"username", "ana"}});
  std::cout << boost::json::serialize(boost::json::object{{"twitter", twitter.root_url()}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

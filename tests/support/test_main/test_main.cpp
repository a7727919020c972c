// Runs the tests in a fiber, as the server runs its requests, so that what they call takes the
// fiber paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fiber/run.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  return kivo::fiber::run([] { return RUN_ALL_TESTS(); }, kivo::fiber::MAIN_STACK_BYTES);
}

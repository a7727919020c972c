#pragma once
// One run per key at a time: the first caller of a key runs the work, callers that come while
// it runs wait and take its result (or its failure).
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fiber/fiber.h"
#include "platform/request/context.h"

namespace kivo::common::helper {

template <class T>
class SingleFlight {
 public:
  T run(const std::string& key, const std::function<T()>& work) {
    std::unique_lock lock(mutex_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      const std::shared_ptr<Flight> flight = it->second;
      ++flight->waiters;
      finished_.wait(lock, [&] { return flight->done; });
      if (flight->error) std::rethrow_exception(flight->error);
      return *flight->result;
    }
    auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    lock.unlock();
    std::optional<T> result;
    std::exception_ptr error;
    try {
      // Shared with the waiters: the caller that started it leaving does not cancel it.
      kivo::request::CancelScope shared(nullptr);
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    flight->result = result;
    flight->error = error;
    flight->done = true;
    flights_.erase(key);
    lock.unlock();
    finished_.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Callers waiting for the run of `key` now (0 when none runs).
  std::size_t waiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Flight {
    bool done = false;
    std::size_t waiters = 0;
    std::optional<T> result;
    std::exception_ptr error;
  };
  mutable std::mutex mutex_;       // guards flights_ and every Flight
  kivo::fiber::CondVar finished_;  // waiters suspend while the first caller works
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kivo::common::helper

// A future's value, waited for no longer than the step it stands for may take. A step that
// hangs fails its own test at once, by name, instead of the whole program at CTest's limit;
// the program ends there, since the thread that hangs still uses the test's objects.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

template <class T>
T getWithin(std::future<T>& future, std::chrono::milliseconds limit, std::string_view what) {
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %.*s did not finish within %lld ms\n",
                 static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  return future.get();
}

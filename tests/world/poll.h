// Waiting for something that another process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace quorvane::testing {

// Asks `ready` every 20 ms until it answers true or `patience` has passed;
// whether it did. The patience is generous by default: a loaded machine may
// take seconds for what an idle one does at once.
template <class Ready>
bool eventually(Ready ready, std::chrono::duration<double> patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvane::testing

// Feeds arbitrary bytes to the YAML reading of the configuration. Any input
// must give a Config or an error, never a crash, a leak or a runaway.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quorvane::parseConfigYaml(text);
  if (config) {
    volatile std::size_t repositories = config->Repositories.size();
    (void)repositories;
  } else {
    volatile std::size_t length = config.error().message.size();
    (void)length;
  }
  return 0;
}

// Feeds arbitrary bytes to the YAML reading of the configuration and to the
// typed settings made from it. Any input must give Settings or an error,
// never a crash, a leak or a runaway.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quorvane::parseConfigYaml(text, quorvane::typedSettingKeys());
  if (!config) {
    volatile std::size_t length = config.error().message.size();
    (void)length;
    return 0;
  }
  auto settings = quorvane::readSettings(std::move(*config), "");
  if (settings) {
    volatile std::size_t repositories = settings->repositories.size();
    (void)repositories;
  } else {
    volatile std::size_t length = settings.error().message.size();
    (void)length;
  }
  return 0;
}

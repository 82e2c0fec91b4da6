#include "settings.h"

#include <array>
#include <map>

#include "git/object_cache.h"
#include "kube/apply_stage.h"
#include "kube/kubectl.h"
#include "support/url.h"

namespace quorvane {
namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

// The configured text of `key`, empty when the file does not give it (each
// reader then takes its default).
std::string_view textOf(const Texts& texts, std::string_view key) {
  auto found = texts.find(key);
  return found == texts.end() ? std::string_view() : std::string_view(found->second);
}

// A switch of the configuration: YAML 1.1's forms of a boolean.
Result<bool> parseSwitch(std::string_view key, std::string_view text, bool fallback) {
  if (text.empty() || text == "<no value>") return fallback;
  static constexpr std::string_view kTrue[] = {"y",  "Y",  "yes",  "Yes",  "YES", "true",
                                               "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n",  "N",  "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view form : kTrue) {
    if (text == form) return true;
  }
  for (std::string_view form : kFalse) {
    if (text == form) return false;
  }
  return fail("Invalid " + std::string(key) + " \"" + std::string(text) + "\": write it as true or false");
}

// Keeps `read`'s value in `into`, or passes its error on.
template <class T>
Result<void> keep(Result<T> read, T& into) {
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

bool unset(std::string_view text) { return text.empty() || text == "<no value>"; }

Result<bool> parseApplyOrder(std::string_view text) {
  if (unset(text) || text == "files") return false;
  if (text == "kinds") return true;
  return fail("Invalid applyOrder \"" + std::string(text) + "\": use \"files\" or \"kinds\"");
}

// A configured wave: 0 when unset. `invalid` begins the error.
Result<int> parseConfiguredWave(std::string_view text, const std::string& invalid) {
  if (unset(text)) return 0;
  if (auto wave = parseWave(text)) return *wave;
  return fail(invalid + ": " + std::string(kWaveRule));
}

// One reading of typed configuration: the keys it reads (a reader may need
// two together) and how. A new key is one entry here and its field in
// Settings.
struct TypedKeys {
  std::array<std::string_view, 2> keys;  // the second may be empty
  Result<void> (*read)(const Texts& texts, Settings& settings);
};

const TypedKeys kTypedKeys[] = {
    {{"cacheDir", ""},
     [](const Texts& texts, Settings& settings) -> Result<void> {
       settings.cacheDir = cacheDirectory(textOf(texts, "cacheDir"));
       return {};
     }},
    {{"lockWait", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parseLockWait(textOf(texts, "lockWait")), settings.lockWait);
     }},
    {{"pruneMax", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parsePruneMax(textOf(texts, "pruneMax")), settings.pruneLimit);
     }},
    {{"waitTimeout", "waitFailAfter"},
     [](const Texts& texts, Settings& settings) {
       return keep(parseWaitSettings(textOf(texts, "waitTimeout"), textOf(texts, "waitFailAfter")),
                   settings.wait);
     }},
    {{"applyOrder", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parseApplyOrder(textOf(texts, "applyOrder")), settings.orderByKinds);
     }},
    {{"crdTimeout", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parseConfiguredDuration("crdTimeout", textOf(texts, "crdTimeout"), "2m",
                                           "\"30s\", \"2m\" or \"1m30s\""),
                   settings.crdTimeout);
     }},
    {{"localWave", ""},
     [](const Texts& texts, Settings& settings) {
       std::string_view text = textOf(texts, "localWave");
       return keep(parseConfiguredWave(text, "Invalid localWave \"" + std::string(text) + "\""),
                   settings.localWave);
     }},
    {{"createNamespace", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parseSwitch("createNamespace", textOf(texts, "createNamespace"), true),
                   settings.createNamespace);
     }},
    {{"showKubectlErrors", ""},
     [](const Texts& texts, Settings& settings) {
       return keep(parseSwitch("showKubectlErrors", textOf(texts, "showKubectlErrors"), false),
                   settings.showKubectlErrors);
     }},
};

// Every key of kTypedKeys, in its order.
const std::vector<std::string_view>& keyNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const TypedKeys& entry : kTypedKeys) {
      for (std::string_view key : entry.keys) {
        if (!key.empty()) all.push_back(key);
      }
    }
    return all;
  }();
  return names;
}

}  // namespace

std::string Settings::localFolder() const {
  std::string folder = kubeFolder;
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::span<const std::string_view> typedSettingKeys() { return keyNames(); }

Result<Settings> readSettings(Config config, std::string_view namespaceOption) {
  applyConfigDefaults(config, namespaceOption);
  // The namespace goes onto kubectl command lines, so nothing but a
  // well-formed name may get that far.
  if (!validNamespace(config.Namespace)) return fail(invalidNamespaceMessage(config.Namespace));
  Settings settings;
  settings.namespaceName = std::move(config.Namespace);
  settings.repositories = std::move(config.Repositories);
  settings.defaultBranch = std::move(config.DefaultBranch);
  settings.kubeFolder = std::move(config.KubeFolder);
  settings.baseDir = std::move(config.BaseDir);
  settings.updateRepoVar = std::move(config.UpdateRepoVar);
  settings.updateRefVar = std::move(config.UpdateRefVar);
  for (const TypedKeys& entry : kTypedKeys) {
    if (Result<void> read = entry.read(config.values, settings); !read) {
      return std::unexpected(read.error());
    }
  }
  for (const Repository& repository : settings.repositories) {
    auto wave = parseConfiguredWave(repository.Wave, "Invalid wave \"" + repository.Wave +
                                                         "\" of repository " + redactUrl(repository.URI));
    if (!wave) return std::unexpected(wave.error());
    settings.repositoryWaves.push_back(*wave);
  }
  return settings;
}

Result<Settings> readSettingsFile(const std::string& path, std::string_view namespaceOption) {
  auto config = parseConfig(path, typedSettingKeys());
  if (!config) return std::unexpected(config.error());
  return readSettings(std::move(*config), namespaceOption);
}

}  // namespace quorvane

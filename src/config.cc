/*
 * Turns configuration text into a Config. A file is read, rendered as a template with the
 * environment, and parsed into a flat table of nodes, which a decoder then walks from the root to
 * fill the fields. A failure in reading, rendering or YAML syntax ends the work at once, while
 * values of the wrong kind are gathered and reported together. Defaults are a separate step that
 * the caller runs on the finished Config.
 */
#include "config.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "env.h"
#include "support/readfile.h"
#include "template/template.h"
#include "yaml_scalars.h"

namespace quorvane {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// One node of the document. Aliases stay references to the anchored node, so
// a document of nested aliases costs no more memory than its text.
struct Node {
  enum class Kind { scalar, sequence, mapping, alias };
  Kind kind = Kind::scalar;
  std::string tag;    // the explicit tag in long form, empty when implicit
  std::string value;  // scalars only
  bool plain = false; // a plain (unquoted, untagged-style) scalar
  int line = 0;       // 1-based
  std::vector<std::size_t> children;  // mappings alternate key, value
  std::size_t target = 0;             // aliases only
};

// Nodes refer to each other by index, not by pointer, because the vector moves its elements as it
// grows. Without a root, as for empty text, decoding gives an empty Config.
struct Document {
  std::vector<Node> nodes;
  bool hasRoot = false;
  std::size_t root = 0;
};

// Turns "tag:yaml.org,2002:int" into "!!int" for messages. Other tags, such as "!custom", pass
// unchanged.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

// Turns libyaml's event stream into a Document. The text is not copied and must outlive the
// parser. Reading consumes the events, so one Parser serves one read().
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  // A copy would make both destructors free the same libyaml buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { yaml_parser_delete(&parser_); }

  // Reads the first document, if any.
  Result<Document> read() {
    Document document;
    // Serves two ends: the last entry is the parent of the next node, and the whole list shows
    // whether an alias points into a collection that is still unfinished.
    std::vector<std::size_t> open;  // collections being read, innermost last
    std::map<std::string, std::size_t, std::less<>> anchors;

    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return fail(syntaxError());
      // Frees the event on each way out of this iteration, the returns and continues included.
      // Text must be copied out of it before then, and `anchor` points into it.
      EventGuard guard{&event};

      // libyaml counts lines from 0.
      int line = static_cast<int>(event.start_mark.line) + 1;
      std::optional<Node> node;
      const yaml_char_t* anchor = nullptr;
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          // Stopping at the first document's end means that later documents are never parsed, so
          // errors in them go unnoticed.
          return document;
        case YAML_SCALAR_EVENT: {
          Node scalar;
          scalar.kind = Node::Kind::scalar;
          if (event.data.scalar.tag) scalar.tag = reinterpret_cast<const char*>(event.data.scalar.tag);
          scalar.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                              event.data.scalar.length);
          // A plain scalar with a tag of its own, such as !!int 7, does not count as plain, so
          // isNull and kindError go by its tag.
          scalar.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                         event.data.scalar.plain_implicit;
          anchor = event.data.scalar.anchor;
          node = std::move(scalar);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          Node collection;
          bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
          collection.kind = sequence ? Node::Kind::sequence : Node::Kind::mapping;
          // The two events keep tag and anchor in different members of a union, so only the member
          // that fits the event type may be read.
          const yaml_char_t* tag =
              sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
          if (tag) collection.tag = reinterpret_cast<const char*>(tag);
          anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
          node = std::move(collection);
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
          // The name is resolved now, so an anchor defined again later affects only the aliases
          // after it.
          auto found = anchors.find(name);
          if (found == anchors.end()) return fail("yaml: unknown anchor '" + name + "' referenced");
          // In "a: &a [*a]" the mapping is node 0, the key node 1 and the list node 2. The alias
          // targets 2 while `open` holds 0 and 2, so it is refused. Accepting such a cycle would
          // break the rule that a collection is complete before something refers to it.
          for (std::size_t index : open) {
            if (index == found->second) {
              return fail("yaml: anchor '" + name + "' value contains itself");
            }
          }
          Node alias;
          alias.kind = Node::Kind::alias;
          alias.target = found->second;
          node = std::move(alias);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!open.empty()) open.pop_back();
          continue;
        default:
          continue;
      }

      node->line = line;
      std::size_t index = document.nodes.size();
      bool collection = node->kind == Node::Kind::sequence || node->kind == Node::Kind::mapping;
      document.nodes.push_back(std::move(*node));
      // Registered before the children are read, so a collection that refers to itself is reported
      // as such and not as an unknown anchor. A repeated name replaces the earlier one.
      if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = index;
      if (open.empty()) {
        if (!document.hasRoot) {
          document.hasRoot = true;
          document.root = index;
        }
      } else {
        // Keys and values arrive as separate nodes in document order, which gives mappings their
        // alternating children.
        document.nodes[open.back()].children.push_back(index);
      }
      // Opened only after it was attached to its parent; the other way round it would become its
      // own child.
      if (collection) open.push_back(index);
    }
  }

 private:
  struct EventGuard {
    yaml_event_t* event;
    ~EventGuard() { yaml_event_delete(event); }
  };

  // Only scanner and parser errors carry a usable line. Bad UTF-8 is found by libyaml's reader
  // before that, so its message has none.
  std::string syntaxError() const {
    std::string message = "yaml: ";
    if (parser_.error == YAML_SCANNER_ERROR || parser_.error == YAML_PARSER_ERROR) {
      message += "line " + std::to_string(parser_.problem_mark.line + 1) + ": ";
    }
    message += parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    return message;
  }

  yaml_parser_t parser_{};
};

// Fills a Config from the node table. It refers to the document and the key list without copying,
// so both must outlive it. Errors pile up in errors_ during the walk, and a single one makes
// decode() drop the whole Config.
class Decoder {
 public:
  Decoder(const Document& document, std::span<const std::string_view> furtherKeys)
      : document_(document), furtherKeys_(furtherKeys) {}

  Result<Config> decode() {
    Config config;
    if (document_.hasRoot) decodeConfig(document_.root, config);
    if (errors_.empty()) return config;
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& error : errors_) message += "\n  " + error;
    return fail(message);
  }

 private:
  const Node& at(std::size_t index) const {
    const Node* node = &document_.nodes[index];
    // An anchor is never set on an alias, so one step resolves it.
    if (node->kind == Node::Kind::alias) node = &document_.nodes[node->target];
    return *node;
  }

  // An explicit null tag makes a scalar null whatever its text. Without a tag only plain text
  // counts, so a quoted "null" stays a word.
  static bool isNull(const Node& node) {
    if (node.kind != Node::Kind::scalar) return false;
    if (node.tag == std::string(kLongTagPrefix) + "null") return true;
    return node.tag.empty() && node.plain && isYamlNullForm(node.value);
  }

  // Names the value by its explicit tag if it has one, else by its kind, else by what the plain
  // text resolves to. Scalar text over 10 bytes is cut to 7, so abcdefghijk appears as abcdefg...
  void kindError(const Node& node, std::string_view into) {
    std::string tag;
    std::string shown;
    if (!node.tag.empty()) tag = shortTag(node.tag);
    else if (node.kind == Node::Kind::sequence) tag = "!!seq";
    else if (node.kind == Node::Kind::mapping) tag = "!!map";
    else if (node.plain) tag = resolvePlainTag(node.value);
    else tag = "!!str";
    if (tag != "!!seq" && tag != "!!map") {
      std::string value = node.value.size() > 10 ? node.value.substr(0, 7) + "..." : node.value;
      shown = " `" + value + "`";
    }
    errors_.push_back("line " + std::to_string(node.line) + ": cannot unmarshal " + tag + shown +
                      " into " + std::string(into));
  }

  // A null overwrites `out` with empty text, so it also clears the value of an earlier duplicate
  // key. A wrong kind leaves `out` as it was.
  void decodeText(std::size_t index, std::string& out) {
    const Node& node = at(index);
    if (node.kind != Node::Kind::scalar) return kindError(node, "string");
    out = isNull(node) ? std::string() : node.value;
  }

  // Calls `field(key, valueIndex)` for each entry of a mapping whose key is
  // a scalar; entries with other keys name no field and are skipped.
  template <class Visit>
  void forEachEntry(const Node& mapping, Visit visit) {
    for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      // Resolving the key lets an alias stand for it. The value is handed on as an index, and the
      // decode function that receives it resolves its alias.
      const Node& key = at(mapping.children[i]);
      if (key.kind != Node::Kind::scalar) continue;
      visit(key.value, mapping.children[i + 1]);
    }
  }

  void decodeRepository(const Node& node, Repository& repository) {
    forEachEntry(node, [&](std::string_view key, std::size_t value) {
      if (key == "name") decodeText(value, repository.Name);
      else if (key == "uri") decodeText(value, repository.URI);
      else if (key == "commit") decodeText(value, repository.Commit);
      else if (key == "wave") decodeText(value, repository.Wave);
    });
  }

  void decodeRepositories(std::size_t index, std::vector<Repository>& out) {
    const Node& node = at(index);
    if (isNull(node)) {
      out.clear();
      return;
    }
    if (node.kind != Node::Kind::sequence) return kindError(node, "[]Repository");
    // Built aside and moved in at the end, so a repeated key replaces the earlier list instead of
    // adding to it.
    std::vector<Repository> repositories;
    for (std::size_t child : node.children) {
      const Node& element = at(child);
      if (isNull(element)) {
        repositories.emplace_back();
      } else if (element.kind == Node::Kind::mapping) {
        // The reference is valid only until the vector grows again, which does not happen during
        // this call.
        decodeRepository(element, repositories.emplace_back());
      } else {
        kindError(element, "Repository");
      }
    }
    out = std::move(repositories);
  }

  void decodeConfig(std::size_t index, Config& config) {
    const Node& node = at(index);
    if (isNull(node)) return;
    if (node.kind != Node::Kind::mapping) return kindError(node, "Config");
    forEachEntry(node, [&](std::string_view key, std::size_t value) {
      if (key == "namespace") decodeText(value, config.Namespace);
      else if (key == "repositories") decodeRepositories(value, config.Repositories);
      else if (key == "defaultBranch") decodeText(value, config.DefaultBranch);
      else if (key == "kubernetesFolder") decodeText(value, config.KubeFolder);
      else if (key == "baseDir") decodeText(value, config.BaseDir);
      else if (key == "updateRepoVar") decodeText(value, config.UpdateRepoVar);
      else if (key == "updateRefVar") decodeText(value, config.UpdateRefVar);
      else if (std::find(furtherKeys_.begin(), furtherKeys_.end(), key) != furtherKeys_.end()) {
        // The entry is created before the text is decoded, so a null value leaves an empty entry
        // while an absent key leaves none. The fixed names are tested first and never land here.
        decodeText(value, config.values[std::string(key)]);
      }
    });
  }

  const Document& document_;
  std::span<const std::string_view> furtherKeys_;
  std::vector<std::string> errors_;
};

// The whole text is compared, so "x<no value>" counts as set.
bool needsDefault(std::string_view value) { return value.empty() || value == "<no value>"; }

}  // namespace

Result<Config> parseConfigYaml(std::string_view text, std::span<const std::string_view> furtherKeys) {
  Parser parser(text);
  auto document = parser.read();
  if (!document) return std::unexpected(document.error());
  return Decoder(*document, furtherKeys).decode();
}

// Variables are put in before the YAML is read, so their text is parsed as YAML too, and the line
// numbers in YAML errors count rendered lines.
Result<Config> parseConfig(const std::string& path, std::span<const std::string_view> furtherKeys) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = tmpl::Template::parse("config", *text);
  if (!parsed) return std::unexpected(parsed.error());
  std::ostringstream rendered;
  auto executed = parsed->execute(rendered, envToMap());
  if (!executed) return std::unexpected(executed.error());
  return parseConfigYaml(rendered.str(), furtherKeys);
}

void applyConfigDefaults(Config& config, std::string_view namespaceOption) {
  if (needsDefault(config.Namespace)) config.Namespace = "dev";
  // Comes after the default so that the option wins over both "dev" and a configured name.
  if (!namespaceOption.empty()) config.Namespace = std::string(namespaceOption);
  if (needsDefault(config.DefaultBranch)) config.DefaultBranch = "master";
  if (needsDefault(config.KubeFolder)) config.KubeFolder = "k8s";
  if (needsDefault(config.BaseDir)) config.BaseDir = "/tmp/quorvane/";
}

}  // namespace quorvane

#include "kube/json_walk.h"

#include <algorithm>

namespace quorvane::json {
namespace {

using simdjson::SUCCESS;

thread_local int nesting = 0;

// What the document reader makes of the text: its error, or INCORRECT_TYPE
// for a document it reads. It settles two cases: a root that is no object
// or array, which the on-demand reader refuses before reading it (the
// document reader stops after a token or two there, so this costs little),
// and an answer the on-demand walk refused, for the document reader's text:
// the two check in different orders (the colon after a key before the key's
// escapes, UTF-8 and open strings before the closing of the root) and stop
// at different faults. Only an answer that fails costs this second reading.
error_code documentError(const char* json, std::size_t size) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  JSON_TRY(parser.parse(json, size, false).get(root));
  return simdjson::INCORRECT_TYPE;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte of the document that is not JSON's white space ('\0' for
// none).
char firstByte(const char* json, std::size_t size) {
  std::size_t begin = 0;
  while (begin < size && jsonSpace(json[begin])) ++begin;
  return begin == size ? '\0' : json[begin];
}

}  // namespace

Nesting::~Nesting() {
  if (entered_) --nesting;
}

error_code Nesting::member() {
  if (entered_) return SUCCESS;
  entered_ = true;
  return ++nesting >= kMaxNesting ? simdjson::DEPTH_ERROR : SUCCESS;
}

error_code skip(od::value value) {
  od::json_type type;
  JSON_TRY(value.type().get(type));
  switch (type) {
    case od::json_type::object:
      return eachField(value, [](std::string_view, od::value inner) { return skip(inner); });
    case od::json_type::array:
      return eachElement(value, [](od::value inner) { return skip(inner); });
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::number: {
      od::number number;
      return value.get_number().get(number);
    }
    case od::json_type::boolean: {
      bool truth = false;
      return value.get_bool().get(truth);
    }
    case od::json_type::null: {
      bool null = false;
      JSON_TRY(value.is_null().get(null));
      return null ? SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

error_code readText(od::value value, std::string& text) {
  od::json_type type;
  JSON_TRY(value.type().get(type));
  if (type != od::json_type::string) return skip(value);
  std::string_view view;
  JSON_TRY(value.get_string().get(view));
  text.assign(view);
  return SUCCESS;
}

error_code walkDocument(const char* json, std::size_t size, error_code (*walkRoot)(od::value, void*),
                        void* context) {
  char first = firstByte(json, size);
  if (first != '{' && first != '[') return documentError(json, size);
  thread_local od::parser parser;
  bool isObject = false;
  auto walk = [&]() -> error_code {
    // Room beyond kMaxNesting, which Nesting enforces first.
    constexpr std::size_t kDepth = 2 * kMaxNesting;
    if (parser.capacity() < size || parser.max_depth() < kDepth) {
      JSON_TRY(parser.allocate(std::max(size, parser.capacity()), kDepth));
    }
    od::document document;
    JSON_TRY(parser.iterate(json, size, size + simdjson::SIMDJSON_PADDING).get(document));
    od::value root;
    JSON_TRY(document.get_value().get(root));
    od::json_type type;
    JSON_TRY(root.type().get(type));
    isObject = type == od::json_type::object;
    JSON_TRY(isObject ? walkRoot(root, context) : skip(root));
    const char* rest = nullptr;
    return document.current_location().get(rest) == SUCCESS ? simdjson::TAPE_ERROR : SUCCESS;
  };
  error_code walked = walk();
  if (walked == simdjson::MEMALLOC) return walked;
  if (walked != SUCCESS) {
    error_code exact = documentError(json, size);
    return exact == simdjson::INCORRECT_TYPE ? walked : exact;
  }
  return isObject ? SUCCESS : simdjson::INCORRECT_TYPE;
}

}  // namespace quorvane::json

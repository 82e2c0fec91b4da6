// The walk of one kubectl answer with simdjson's on-demand reader, for the
// readers of kube/status only. The on-demand reader builds no tree and
// checks only what is read; here every value, read or not, is visited and
// checked, nesting is limited as the document reader limits it, and an
// answer the walk refuses gets the document reader's own verdict and text.
// So an answer is refused exactly when the document reader refuses it, with
// its words, in memory a small multiple of its size.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane::json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Ends the enclosing function with the first error of a step.
#define JSON_TRY(expression)                                                        \
  do {                                                                              \
    if (::simdjson::error_code error_ = (expression); error_ != ::simdjson::SUCCESS) \
      return error_;                                                                \
  } while (false)

// The document reader refuses a document with 1024 containers that are not
// empty nested in one another; the on-demand reader leaves that to its user.
inline constexpr int kMaxNesting = 1024;

// Counts one container as nested once it shows a member, until it is left:
// member() gives DEPTH_ERROR at the limit.
class Nesting {
 public:
  Nesting() = default;
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  ~Nesting();
  error_code member();

 private:
  bool entered_ = false;
};

// Calls `onField(key, value)` for each field of `value`, an object; the
// callback reads the value or skips it.
template <class OnField>
error_code eachField(od::value value, OnField&& onField) {
  od::object object;
  JSON_TRY(value.get_object().get(object));
  Nesting nested;
  for (auto field : object) {
    JSON_TRY(nested.member());
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    od::value inner;
    JSON_TRY(field.value().get(inner));
    JSON_TRY(onField(key, inner));
  }
  return simdjson::SUCCESS;
}

// Calls `onElement(value)` for each element of `value`, an array.
template <class OnElement>
error_code eachElement(od::value value, OnElement&& onElement) {
  od::array array;
  JSON_TRY(value.get_array().get(array));
  Nesting nested;
  for (auto element : array) {
    JSON_TRY(nested.member());
    od::value inner;
    JSON_TRY(element.get(inner));
    JSON_TRY(onElement(inner));
  }
  return simdjson::SUCCESS;
}

// Visits and checks a value that is not read.
error_code skip(od::value value);

// As eachField for an object; a value of any other type is skipped.
template <class OnField>
error_code forEachField(od::value value, OnField&& onField) {
  od::json_type type;
  JSON_TRY(value.type().get(type));
  if (type != od::json_type::object) return skip(value);
  return eachField(value, onField);
}

// Calls `onObject(value)` for each element of an array that is an object;
// other elements, and a value that is no array, are skipped. Nothing is
// set aside by the count of elements, which the answer chooses.
template <class OnObject>
error_code forEachObject(od::value value, OnObject&& onObject) {
  od::json_type type;
  JSON_TRY(value.type().get(type));
  if (type != od::json_type::array) return skip(value);
  return eachElement(value, [&](od::value element) {
    JSON_TRY(element.type().get(type));
    return type == od::json_type::object ? onObject(element) : skip(element);
  });
}

// Text into `text`; a value of another type is skipped, leaving it as it was.
error_code readText(od::value value, std::string& text);

// Integers only; a fraction, a huge number or another type leaves `number`
// as it was.
template <class Target>
error_code readNumber(od::value value, Target& number) {
  od::json_type type;
  JSON_TRY(value.type().get(type));
  if (type != od::json_type::number) return skip(value);
  od::number read;
  JSON_TRY(value.get_number().get(read));
  if (read.is_int64()) number = read.get_int64();
  return simdjson::SUCCESS;
}

// Reads the document at `json` (`size` bytes, followed by at least
// SIMDJSON_PADDING readable bytes) with a parser kept for the thread, whose
// buffers grow once to the largest answer instead of at every poll: calls
// `walkRoot(root, context)` when its root is an object (and skips any other
// root), then checks that nothing follows the root value. Errors: the
// document reader's error for an answer it refuses, whatever refused it
// here; INCORRECT_TYPE for a root that is no object; MEMALLOC.
error_code walkDocument(const char* json, std::size_t size, error_code (*walkRoot)(od::value, void*),
                        void* context);

// walkDocument with `onField(key, value)` for each field of the root object.
template <class OnField>
error_code readRootObject(const char* json, std::size_t size, OnField&& onField) {
  using Callback = std::remove_reference_t<OnField>;
  auto walkRoot = [](od::value root, void* context) -> error_code {
    return eachField(root, *static_cast<Callback*>(context));
  };
  return walkDocument(json, size, walkRoot, const_cast<void*>(static_cast<const void*>(&onField)));
}

}  // namespace quorvane::json

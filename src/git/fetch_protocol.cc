/*
 * Turns fetch requests and reports into bytes for a pipe and back. The encoders join
 * length-prefixed fields into a payload, encodeFrame puts a type byte and a length before it, and
 * writeFrame sends the result; on the other side FrameReader gathers bytes until a frame is whole
 * and the decoders take its payload apart. Fields carry no names, so an encoder and its decoder
 * must keep to the same order.
 */
#include "git/fetch_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvane {
namespace {

// A length of 300 is 0x12c and goes out as 2c 01 00 00. Only 32 bits are kept, so a field or
// payload must be shorter than 4 GiB.
void putLength(std::string& out, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::size_t getLength(std::string_view bytes) {
  std::size_t length = 0;
  // Without the unsigned cast a byte from 0x80 up could be sign-extended and set all the higher
  // bits of the length.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return length;
}

void putField(std::string& out, std::string_view field) {
  putLength(out, field.size());
  out.append(field);
}

// Reads length-prefixed fields one after the other.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  // A field that is not wholly there leaves `rest_` as it was, so every later call gives nullopt
  // as well.
  std::optional<std::string> next() {
    if (rest_.size() < 4) return std::nullopt;
    std::size_t length = getLength(rest_);
    // Subtracting on the left, after the check for four bytes, avoids an addition that a huge
    // length could wrap where size_t is narrow.
    if (rest_.size() - 4 < length) return std::nullopt;
    std::string field(rest_.substr(4, length));
    rest_.remove_prefix(4 + length);
    return field;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      (void)::poll(&waiting, 1, -1);
      continue;
    }
    // Zero bytes written counts as failure too, since retrying could loop forever.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

FetchRequest::FetchRequest(Remote remote, CacheEntry entry, std::string jobDirectory,
                           bool afresh, std::chrono::milliseconds lockPatience)
    : remote(std::move(remote)),
      entry(std::move(entry)),
      jobDirectory(std::move(jobDirectory)),
      afresh(afresh),
      lockPatience(lockPatience) {}

// `remote` is copied, not moved: the order in which arguments are evaluated is unspecified, so a
// move could empty it before cacheEntry reads it.
FetchRequest::FetchRequest(Remote remote, const std::string& cacheDir, std::string jobDirectory,
                           bool afresh, std::chrono::milliseconds lockPatience)
    : FetchRequest(remote, cacheEntry(cacheDir, remote), std::move(jobDirectory), afresh,
                   lockPatience) {}

std::string encodeFrame(FrameType type, std::string_view payload) {
  std::string frame(1, static_cast<char>(type));
  putField(frame, payload);
  return frame;
}

bool writeFrame(int fd, FrameType type, std::string_view payload) {
  return writeAll(fd, encodeFrame(type, payload));
}

std::optional<std::pair<FrameType, std::string>> FrameReader::next() {
  // Five bytes are the type and the length. Nothing leaves the buffer until the whole payload is
  // there, so the caller can append and ask again.
  if (buffer_.size() < 5) return std::nullopt;
  std::size_t length = getLength(std::string_view(buffer_).substr(1));
  if (buffer_.size() - 5 < length) return std::nullopt;
  auto frame = std::make_pair(static_cast<FrameType>(buffer_[0]), buffer_.substr(5, length));
  buffer_.erase(0, 5 + length);
  return frame;
}

std::string encodeRequest(const FetchRequest& request) {
  std::string out;
  putField(out, request.remote.uri());
  putField(out, request.entry.mirror);
  putField(out, request.entry.lockFile);
  putField(out, request.jobDirectory);
  putField(out, request.afresh ? "1" : "0");
  putField(out, std::to_string(request.lockPatience.count()));
  return out;
}

Result<FetchRequest> decodeRequest(std::string_view payload) {
  FieldReader reader(payload);
  // The declarators run left to right, and after one failed read the rest fail too, so checking
  // the last field vouches for all six.
  auto url = reader.next(), mirror = reader.next(), lockFile = reader.next(),
       jobDirectory = reader.next(), afresh = reader.next(), patience = reader.next();
  // The patience is in milliseconds and may be far longer than any small
  // number: "never give up" is sent as a year.
  if (!patience || !reader.done() || patience->empty() ||
      patience->find_first_not_of("0123456789") != std::string::npos) {
    return fail("malformed fetch request");
  }
  return FetchRequest{Remote(*url), CacheEntry{*mirror, *lockFile}, *jobDirectory, *afresh == "1",
                      std::chrono::milliseconds(std::strtoll(patience->c_str(), nullptr, 10))};
}

std::string encodeReport(const FetchReport& report) {
  std::string out;
  putField(out, report.ok ? "1" : "0");
  putField(out, report.error);
  putField(out, report.snapshot.headBranch);
  for (const AdvertisedRef& ref : report.snapshot.refs) {
    putField(out, ref.name);
    putField(out, ref.target);
    putField(out, ref.peeled);
  }
  return out;
}

Result<FetchReport> decodeReport(std::string_view payload) {
  FieldReader reader(payload);
  auto ok = reader.next(), error = reader.next(), head = reader.next();
  if (!head) return fail("malformed fetch report");
  FetchReport report{*ok == "1", *error, RemoteSnapshot{{}, *head}};
  // References have no count: they are read in threes until the payload ends, which is why they
  // come last.
  while (!reader.done()) {
    auto name = reader.next(), target = reader.next(), peeled = reader.next();
    if (!peeled) return fail("malformed fetch report");
    report.snapshot.refs.push_back(AdvertisedRef{*name, *target, *peeled});
  }
  return report;
}

}  // namespace quorvane

#include "fetch_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "object_cache.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A mirror with more pack files than this is fetched afresh into one pack:
// every fetch that brings something adds one, and reading gets slower with
// each.
constexpr std::size_t kMostPacks = 50;

void putLength(std::string& out, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::size_t getLength(std::string_view bytes) {
  std::size_t length = 0;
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
  std::optional<std::string> next() {
    if (rest_.size() < 4) return std::nullopt;
    std::size_t length = getLength(rest_);
    if (rest_.size() - 4 < length) return std::nullopt;
    std::string field(rest_.substr(4, length));
    rest_.remove_prefix(4 + length);
    return field;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void removePath(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What a killed fetch can leave in a mirror that would stop the next one:
// half-written pack files and the client's lock files. Only called with the
// entry locked, so no live fetch owns them.
void cleanUpMirror(const std::string& mirror) {
  std::error_code error;
  std::string packs = mirror + "/objects/pack";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(packs, error)) names.push_back(entry.path().filename());
  std::size_t indexes = 0;
  for (const std::string& name : names) {
    bool orphanPack = name.ends_with(".pack") &&
                      !fs::exists(packs + "/" + name.substr(0, name.size() - 5) + ".idx", error);
    if (name.starts_with("tmp_") || name.ends_with(".lock") || orphanPack) {
      fs::remove(packs + "/" + name, error);
    }
    if (name.ends_with(".idx")) ++indexes;
  }
  if (indexes > kMostPacks) {
    removePath(mirror);
    return;
  }
  for (const char* top : {"HEAD.lock", "config.lock", "packed-refs.lock"}) {
    fs::remove(mirror + "/" + top, error);
  }
  for (auto it = fs::recursive_directory_iterator(mirror + "/refs", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".lock") fs::remove(it->path(), error);
  }
}

// Hard links (or, across file systems, copies) every complete pack of the
// mirror into `target`.
Result<void> linkPacks(const std::string& mirror, const std::string& target) {
  std::string packs = mirror + "/objects/pack";
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(packs, error)) names.push_back(entry.path().filename());
  if (error) return fail(pathErrorText("open", packs, error.value()));
  for (const std::string& name : names) {
    if (!name.ends_with(".idx")) continue;
    std::string base = name.substr(0, name.size() - 4);
    for (const std::string& file : {base + ".pack", base + ".idx"}) {
      std::string from = packs + "/" + file;
      std::string to = target + "/" + file;
      if (::link(from.c_str(), to.c_str()) == 0) continue;
      if (errno != EXDEV && errno != EPERM) return fail(pathErrorText("link", from, errno));
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      if (error) return fail(pathErrorText("copy", from, error.value()));
    }
  }
  return {};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      (void)::poll(&waiting, 1, -1);
      continue;
    }
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string encodeFrame(FrameType type, std::string_view payload) {
  std::string frame(1, static_cast<char>(type));
  putField(frame, payload);
  return frame;
}

bool writeFrame(int fd, FrameType type, std::string_view payload) {
  return writeAll(fd, encodeFrame(type, payload));
}

std::optional<std::pair<FrameType, std::string>> FrameReader::next() {
  if (buffer_.size() < 5) return std::nullopt;
  std::size_t length = getLength(std::string_view(buffer_).substr(1));
  if (buffer_.size() - 5 < length) return std::nullopt;
  auto frame = std::make_pair(static_cast<FrameType>(buffer_[0]), buffer_.substr(5, length));
  buffer_.erase(0, 5 + length);
  return frame;
}

std::string encodeRequest(const FetchRequest& request) {
  std::string out;
  putField(out, request.url);
  putField(out, request.cacheDir);
  putField(out, request.jobDirectory);
  putField(out, request.afresh ? "1" : "0");
  putField(out, std::to_string(request.lockPatience.count()));
  return out;
}

Result<FetchRequest> decodeRequest(std::string_view payload) {
  FieldReader reader(payload);
  auto url = reader.next(), cacheDir = reader.next(), jobDirectory = reader.next(),
       afresh = reader.next(), patience = reader.next();
  if (!patience || !reader.done() || patience->empty() ||
      patience->find_first_not_of("0123456789") != std::string::npos) {
    return fail("malformed fetch request");
  }
  return FetchRequest{*url, *cacheDir, *jobDirectory, *afresh == "1",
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
  while (!reader.done()) {
    auto name = reader.next(), target = reader.next(), peeled = reader.next();
    if (!peeled) return fail("malformed fetch report");
    report.snapshot.refs.push_back(AdvertisedRef{*name, *target, *peeled});
  }
  return report;
}

FetchReport performFetch(const FetchRequest& request, const std::function<void()>& activity) {
  auto failed = [](std::string error) { return FetchReport{false, std::move(error), {}}; };
  const std::string packDirectory = request.jobDirectory + "/pack";
  removePath(packDirectory);
  if (::mkdir(packDirectory.c_str(), 0700) != 0) {
    return failed(pathErrorText("mkdir", packDirectory, errno));
  }

  CacheEntry entry = cacheEntry(request.cacheDir, request.url);
  auto lock = FileLock::acquire(entry.lockFile, request.lockPatience, activity);
  std::string mirror = entry.mirror;
  if (!lock || !*lock) {
    // Another run has held the entry for too long, or it cannot be locked at
    // all: fetch everything into a mirror of this worker's own.
    mirror = request.jobDirectory + "/mirror.git";
    removePath(mirror);
  }
  if (request.afresh) removePath(mirror);

  cleanUpMirror(mirror);
  auto snapshot = mirrorRemote(mirror, request.url, activity);
  if (!snapshot && snapshot.error().localFault && !request.afresh) {
    removePath(mirror);
    snapshot = mirrorRemote(mirror, request.url, activity);
  }
  if (!snapshot) return failed(snapshot.error().message);
  if (Result<void> linked = linkPacks(mirror, packDirectory); !linked) {
    return failed(linked.error().message);
  }
  return FetchReport{true, "", std::move(*snapshot)};
}

bool isFetchWorker() {
  const char* parent = std::getenv(kFetchWorkerVariable);
  return parent != nullptr && *parent != '\0' && std::to_string(::getppid()) == parent;
}

int runFetchWorker() {
  // Dies with the parent. Checking the parent again afterwards closes the
  // window in which it could have died before the request took effect.
  const std::string parent = std::getenv(kFetchWorkerVariable);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != parent) return 1;
  // Nothing the parent had open is ours to use.
  ::close_range(3, ~0U, 0);

  std::string input;
  char buffer[4096];
  while (true) {
    ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    input.append(buffer, static_cast<std::size_t>(count));
  }
  FrameReader frames;
  frames.append(input);
  auto frame = frames.next();
  if (!frame || frame->first != FrameType::request) return 1;
  Result<FetchRequest> request = decodeRequest(frame->second);
  if (!request) return 1;

  // The parent reads only while it waits for a fetch; while it applies
  // manifests for a long time the pipe may fill, and a sign of life that
  // does not fit is dropped rather than stopping the fetch.
  (void)::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  const std::string activityFrame = encodeFrame(FrameType::activity, "");
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto activity = [&] {
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100)) return;
    last = now;
    ssize_t written;
    do {
      written = ::write(STDOUT_FILENO, activityFrame.data(), activityFrame.size());
    } while (written < 0 && errno == EINTR);
    // A frame is five bytes, below the size a pipe writes whole or not at all.
    if (written < 0 && errno != EAGAIN) std::_Exit(1);
  };
  FetchReport report = performFetch(*request, activity);
  return writeFrame(STDOUT_FILENO, FrameType::report, encodeReport(report)) ? 0 : 1;
}

}  // namespace quorvane

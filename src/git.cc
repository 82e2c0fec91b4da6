#include "git.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/cancel.h"
#include "support/checkout_paths.h"
#include "support/readfile.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// Owning handles for libgit2 objects.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using RepositoryHandle = Owned<git_repository, git_repository_free>;
using RemoteHandle = Owned<git_remote, git_remote_free>;
using ReferenceHandle = Owned<git_reference, git_reference_free>;
using CommitHandle = Owned<git_commit, git_commit_free>;
using TreeHandle = Owned<git_tree, git_tree_free>;
using BlobHandle = Owned<git_blob, git_blob_free>;
using ObjectHandle = Owned<git_object, git_object_free>;
using ConfigHandle = Owned<git_config, git_config_free>;
using OdbHandle = Owned<git_odb, git_odb_free>;
using RevwalkHandle = Owned<git_revwalk, git_revwalk_free>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome: errno, or 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

void initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// The text of the Git client's last error.
std::string gitErrorText() {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown git error";
  return error->message;
}

std::unexpected<Error> gitFailure() { return fail(gitErrorText()); }

std::string oidText(const git_oid& oid) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &oid);
  return text;
}

bool isFullHash(const std::string& text) {
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Asks the agent for its identities; any answer of the right kind proves it is
// there. Only the header of the answer is read.
Result<void> checkSshAgent() {
  const char* socketPath = std::getenv("SSH_AUTH_SOCK");
  if (socketPath == nullptr || *socketPath == '\0') {
    return fail("Failed to connect to SSH agent: SSH_AUTH_SOCK is not set");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path) {
    return fail(std::string("Failed to connect to SSH agent: socket path too long: ") + socketPath);
  }
  std::strcpy(address.sun_path, socketPath);
  FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("Failed to connect to SSH agent: " + errnoText(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("Failed to connect to SSH agent: " + pathErrorText("dial unix", socketPath, errno));
  }
  constexpr unsigned char kRequestIdentities = 11;
  constexpr unsigned char kIdentitiesAnswer = 12;
  const unsigned char request[] = {0, 0, 0, 1, kRequestIdentities};
  if (::send(sock.get(), request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    return fail("Failed to connect to SSH agent: " + errnoText(errno));
  }
  unsigned char header[5];
  std::size_t received = 0;
  while (received < sizeof header) {
    pollfd waiting{sock.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, 10000);
    if (ready == 0) return fail("Failed to connect to SSH agent: no answer");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to connect to SSH agent: " + errnoText(errno));
    }
    ssize_t count = ::recv(sock.get(), header + received, sizeof header - received, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("Failed to connect to SSH agent: connection closed");
    received += static_cast<std::size_t>(count);
  }
  if (header[4] != kIdentitiesAnswer) {
    return fail("Failed to connect to SSH agent: unexpected answer");
  }
  return {};
}

// The signal that breaks a stalled fetch out of its blocking socket calls.
// Nothing else in the tool uses it, and its default action is to ignore it.
constexpr int kStallSignal = SIGURG;

void ignoreStallSignal(int) {}

// Installs the no-op handler for kStallSignal while at least one fetch runs,
// and puts the previous action back after the last one. The handler has no
// SA_RESTART: an interrupted recv, connect or poll fails with EINTR instead of
// waiting on.
class StallSignalHandler {
 public:
  StallSignalHandler() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    struct sigaction action{};
    action.sa_handler = ignoreStallSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(kStallSignal, &action, &previous_);
  }
  ~StallSignalHandler() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    ::sigaction(kStallSignal, &previous_, nullptr);
  }
  StallSignalHandler(const StallSignalHandler&) = delete;
  StallSignalHandler& operator=(const StallSignalHandler&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction previous_{};
};

// The descriptors open in the process now, by number.
std::vector<bool> openDescriptors() {
  std::vector<bool> open;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return open;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    if (static_cast<std::size_t>(fd) >= open.size()) open.resize(static_cast<std::size_t>(fd) + 1);
    open[static_cast<std::size_t>(fd)] = true;
  }
  ::closedir(directory);
  return open;
}

// The remote port of a connected TCP socket, or -1 for any other descriptor.
int tcpPeerPort(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return -1;
  }
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  }
  return -1;
}

// Watches one fetch run by the thread that creates it. When touch() has not
// been called for `timeout`, stalled() becomes true and, every 200 ms until
// stop(), the thread is sent kStallSignal so that blocking socket calls fail,
// and every TCP connection to `serverPort` opened since start() is shut down:
// the SSH client takes an interrupted wait for a time-out and starts waiting
// again, but it gives up on a connection that has ended. Nothing else in the
// process may open connections to that port meanwhile. A stop request
// (support/cancel.h) ends the fetch the same way, without waiting for the
// timeout. After stop() (also run by the destructor) neither reaches the
// thread.
class StallWatchdog {
 public:
  // A timeout of zero or less watches nothing. Errors: the thread could not
  // be started.
  [[nodiscard]] static Result<std::unique_ptr<StallWatchdog>> start(std::chrono::seconds timeout,
                                                                    int serverPort) {
    std::unique_ptr<StallWatchdog> watchdog(new StallWatchdog(timeout, serverPort));
    if (timeout.count() <= 0) return watchdog;
    watchdog->handler_.emplace();
    try {
      watchdog->thread_ = std::thread([raw = watchdog.get()] { raw->watch(); });
    } catch (const std::system_error& error) {
      return fail(std::string("cannot watch the fetch: ") + error.what());
    }
    return watchdog;
  }
  ~StallWatchdog() { stop(); }
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  void touch() { lastActivity_.store(now(), std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The last signal went out before stopping_ was set and is handled while
    // the handler is still in place; the signal's default action is to ignore
    // it in any case.
    handler_.reset();
  }

 private:
  StallWatchdog(std::chrono::seconds timeout, int serverPort)
      : timeout_(timeout),
        serverPort_(serverPort),
        target_(::pthread_self()),
        openBefore_(openDescriptors()) {
    touch();
  }

  void shutDownNewConnections() const {
    std::vector<bool> open = openDescriptors();
    for (std::size_t fd = 0; fd < open.size(); ++fd) {
      if (!open[fd] || (fd < openBefore_.size() && openBefore_[fd])) continue;
      if (tcpPeerPort(static_cast<int>(fd)) == serverPort_) {
        (void)::shutdown(static_cast<int>(fd), SHUT_RDWR);
      }
    }
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void watch() {
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (stopping_) break;
      // A run asked to stop gives up its fetch the same way, at once.
      if (stalled_.load() || stopRequested() ||
          now() - lastActivity_.load(std::memory_order_relaxed) >= limit) {
        stalled_.store(true);
        // Under the lock: stop() cannot have returned, so the thread exists
        // and the handler is installed.
        shutDownNewConnections();
        ::pthread_kill(target_, kStallSignal);
      }
    }
  }

  const std::chrono::seconds timeout_;
  const int serverPort_;
  const pthread_t target_;
  const std::vector<bool> openBefore_;
  std::atomic<std::int64_t> lastActivity_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<StallSignalHandler> handler_;
  std::thread thread_;
};

// State shared with the transport callbacks of one fetch.
struct FetchSession {
  RemoteUrl remote;
  StallWatchdog* watchdog = nullptr;
  int agentAttempts = 0;
  std::string failure;  // why a callback refused, shown instead of the client's text
  const std::function<void()>* activity = nullptr;  // also told of each sign of life

  void touch() {
    watchdog->touch();
    if (activity != nullptr && *activity) (*activity)();
  }
};

// Progress from the server counts as activity; once the fetch has stalled,
// cancelling makes the client give up even where a signal is retried.
int transferProgress(const git_indexer_progress*, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  // A run asked to stop takes no further step, so it does not finish a fetch.
  if (session->watchdog->stalled() || stopRequested()) return -1;
  session->touch();
  return 0;
}

int sidebandProgress(const char*, int, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  if (session->watchdog->stalled() || stopRequested()) return -1;
  session->touch();
  return 0;
}

int keyTypeForKnownHosts(git_cert_ssh_raw_type_t type) {
  switch (type) {
    case GIT_CERT_SSH_RAW_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case GIT_CERT_SSH_RAW_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return -1;
  }
}

// Checks a server's host key against $HOME/.ssh/known_hosts, the way the
// OpenSSH client does: a port other than 22 is looked up as "[host]:port",
// hashed host names are understood, and lines that cannot be read (other key
// kinds, markers) are skipped. A missing file trusts no host.
Result<void> checkKnownHost(const RemoteUrl& remote, const git_cert_hostkey& key) {
  std::string name = remote.port == 22 ? remote.host
                                       : "[" + remote.host + "]:" + std::to_string(remote.port);
  if (!(key.type & GIT_CERT_SSH_RAW)) return fail("ssh: no host key received from " + name);
  int keyType = keyTypeForKnownHosts(key.raw_type);
  if (keyType < 0) return fail("ssh: unsupported host key type from " + name);

  const char* home = std::getenv("HOME");
  std::string path = std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
  std::ifstream file(path);
  std::unique_ptr<LIBSSH2_SESSION, int (*)(LIBSSH2_SESSION*)> session(libssh2_session_init(),
                                                                      libssh2_session_free);
  if (!session) return fail("ssh: cannot check host key: out of memory");
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, void (*)(LIBSSH2_KNOWNHOSTS*)> hosts(
      libssh2_knownhost_init(session.get()), libssh2_knownhost_free);
  if (!hosts) return fail("ssh: cannot check host key: out of memory");
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    (void)libssh2_knownhost_readline(hosts.get(), line.data(), line.size(),
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  int result = libssh2_knownhost_checkp(
      hosts.get(), name.c_str(), -1, key.hostkey, key.hostkey_len,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType, nullptr);
  switch (result) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return fail("ssh: host key for " + name + " does not match the one in " + path);
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return fail("ssh: host key for " + name + " is not in " + path);
    default: return fail("ssh: cannot check host key for " + name);
  }
}

int certificateCheck(git_cert* cert, int /*valid*/, const char* /*host*/, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  session->touch();
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
    // TLS: the client's own verification, against the authorities that
    // useCertificateAuthorities chose, host name included.
    return GIT_PASSTHROUGH;
  }
  Result<void> checked = checkKnownHost(session->remote, *reinterpret_cast<git_cert_hostkey*>(cert));
  if (checked) return 0;
  session->failure = checked.error().message;
  git_error_set_str(GIT_ERROR_SSH, session->failure.c_str());
  return GIT_ECERTIFICATE;
}

int credentials(git_credential** out, const char* /*url*/, const char* userFromUrl,
                unsigned int allowed, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  session->touch();
  std::string user = userFromUrl != nullptr && *userFromUrl != '\0' ? userFromUrl : "git";
  if (allowed & GIT_CREDENTIAL_SSH_KEY) {
    // One agent credential tries every key the agent holds; being asked again
    // means all of them were refused, and the client would ask forever.
    if (session->agentAttempts++ > 0) {
      session->failure = "ssh: authentication failed for user " + user +
                         ": no key of the SSH agent was accepted";
      git_error_set_str(GIT_ERROR_SSH, session->failure.c_str());
      return GIT_EAUTH;
    }
    return git_credential_ssh_key_from_agent(out, user.c_str());
  }
  if (allowed & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());
  // HTTP: the client has already offered the URL's user and password, if any.
  session->failure = userFromUrl != nullptr && *userFromUrl != '\0'
                         ? "authentication failed for " + redactUrl(session->remote.cloneUrl)
                         : "authentication required for " + session->remote.cloneUrl;
  git_error_set_str(GIT_ERROR_HTTP, session->failure.c_str());
  return GIT_EAUTH;
}

// The authorities HTTPS servers are checked against: the system's, or only
// those of the bundle that GIT_SSL_CAINFO names (git's own variable), or else
// SSL_CERT_FILE. Setting a bundle replaces the library's whole set (its TLS
// layer, mbedTLS on Debian, keeps a single chain), so the system's
// authorities are then not trusted. The set is the process's, so it is chosen
// once; an unreadable bundle fails every HTTPS fetch with the same error.
Result<void> useCertificateAuthorities() {
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] {
    const char* variable = "GIT_SSL_CAINFO";
    const char* bundle = std::getenv(variable);
    if (bundle == nullptr || *bundle == '\0') {
      variable = "SSL_CERT_FILE";
      bundle = std::getenv(variable);
    }
    if (bundle == nullptr || *bundle == '\0') return;
    std::string failed = std::string("Cannot use the CA bundle ") + bundle + " named by " + variable + ": ";
    // Read first, for the system's own words on a missing or unreadable file.
    if (Result<std::string> readable = readFile(bundle); !readable) {
      outcome = fail(failed + readable.error().message);
    } else if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, bundle, nullptr) != 0) {
      outcome = fail(failed + gitErrorText());
    }
  });
  return outcome;
}

// Error classes of the client that come from talking to the server.
bool isRemoteErrorClass(int errorClass) {
  switch (errorClass) {
    case GIT_ERROR_NET:
    case GIT_ERROR_SSH:
    case GIT_ERROR_HTTP:
    case GIT_ERROR_SSL:
    case GIT_ERROR_CALLBACK:
      return true;
    default:
      return false;
  }
}

// Fetches the branches and tags of `remoteUrl` into `repository` through an
// in-memory remote, so that the URL with its password is never written to the
// repository's files (nor is FETCH_HEAD). `refspecs` map the remote's
// references to local ones; with `allTags` every tag is fetched as
// refs/tags/NAME as well. Afterwards the remote's advertised branches and tags
// and its HEAD branch are returned. The transfer gives up when the server sends
// nothing for `stallTimeout`; `activity`, when set, is called at each sign of
// life from the server.
std::expected<RemoteSnapshot, MirrorFailure> fetchRefs(git_repository* repository,
                                                      const RemoteUrl& remoteUrl,
                                                      const std::vector<std::string>& refspecs,
                                                      bool allTags,
                                                      std::chrono::seconds stallTimeout,
                                                      const std::function<void()>& activity) {
  auto failure = [](std::string message, bool localFault) {
    return std::unexpected(MirrorFailure{std::move(message), localFault});
  };
  if (remoteUrl.scheme == "https") {
    if (Result<void> authorities = useCertificateAuthorities(); !authorities) {
      return failure(authorities.error().message, false);
    }
  }
  git_remote* rawRemote = nullptr;
  if (git_remote_create_anonymous(&rawRemote, repository, remoteUrl.cloneUrl.c_str()) != 0) {
    return failure(gitErrorText(), true);
  }
  RemoteHandle remote(rawRemote);

  Result<std::unique_ptr<StallWatchdog>> watchdog = StallWatchdog::start(stallTimeout, remoteUrl.port);
  if (!watchdog) return failure(watchdog.error().message, true);
  FetchSession session{remoteUrl, watchdog->get(), 0, {}, &activity};
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks.credentials = credentials;
  options.callbacks.certificate_check = certificateCheck;
  options.callbacks.transfer_progress = transferProgress;
  options.callbacks.sideband_progress = sidebandProgress;
  options.callbacks.payload = &session;
  options.download_tags = allTags ? GIT_REMOTE_DOWNLOAD_TAGS_ALL : GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  options.prune = GIT_FETCH_NO_PRUNE;
  options.update_fetchhead = 0;
  std::vector<char*> refspecTexts;
  for (const std::string& refspec : refspecs) refspecTexts.push_back(const_cast<char*>(refspec.c_str()));
  git_strarray refspecArray{refspecTexts.data(), refspecTexts.size()};
  git_error_clear();
  int fetched = git_remote_fetch(remote.get(), &refspecArray, &options, "clone");
  (*watchdog)->stop();
  if (fetched != 0) {
    if (stopRequested()) return failure("fetch stopped", false);
    if ((*watchdog)->stalled()) {
      return failure("no data from the server for " + std::to_string(stallTimeout.count()) +
                         " seconds",
                     false);
    }
    if (!session.failure.empty()) return failure(session.failure, false);
    const git_error* error = git_error_last();
    return failure(gitErrorText(), error == nullptr || !isRemoteErrorClass(error->klass));
  }

  RemoteSnapshot snapshot;
  const git_remote_head** heads = nullptr;
  std::size_t headCount = 0;
  if (git_remote_ls(&heads, &headCount, remote.get()) != 0) return failure(gitErrorText(), true);
  for (std::size_t i = 0; i < headCount; ++i) {
    std::string_view name = heads[i]->name;
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
    if (name.ends_with("^{}")) {
      // The commit an annotated tag peels to, right after the tag itself.
      std::string_view tagName = name.substr(0, name.size() - 3);
      if (!snapshot.refs.empty() && snapshot.refs.back().name == tagName) {
        snapshot.refs.back().peeled = oidText(heads[i]->oid);
      }
      continue;
    }
    snapshot.refs.push_back(AdvertisedRef{std::string(name), oidText(heads[i]->oid), ""});
  }
  git_buf defaultBranch = GIT_BUF_INIT;
  if (git_remote_default_branch(&defaultBranch, remote.get()) == 0) {
    snapshot.headBranch.assign(defaultBranch.ptr, defaultBranch.size);
    git_buf_dispose(&defaultBranch);
  } else {
    git_error_clear();
  }
  return snapshot;
}

// The steps of a clone after its references exist: an empty remote fails, and
// the remote's HEAD branch becomes the local branch that HEAD names, set to
// track its remote branch.
Result<void> finishClone(git_repository* repository, const RemoteSnapshot& snapshot) {
  if (snapshot.refs.empty()) return fail("remote repository is empty");
  // A remote HEAD that names no branch leaves HEAD unborn, as nothing asks for it.
  constexpr std::string_view kHeads = "refs/heads/";
  const std::string& localName = snapshot.headBranch;
  if (!localName.starts_with(kHeads)) return {};
  std::string branch = localName.substr(kHeads.size());
  git_oid target;
  std::string trackingName = "refs/remotes/origin/" + branch;
  if (git_reference_name_to_id(&target, repository, trackingName.c_str()) != 0) {
    git_error_clear();
    return {};
  }
  git_reference* rawLocal = nullptr;
  if (git_reference_create(&rawLocal, repository, localName.c_str(), &target, 1, "clone") != 0) {
    return gitFailure();
  }
  ReferenceHandle local(rawLocal);
  std::string upstream = "origin/" + branch;
  if (git_branch_set_upstream(local.get(), upstream.c_str()) != 0) return gitFailure();
  if (git_repository_set_head(repository, localName.c_str()) != 0) return gitFailure();
  return {};
}

// The remote "origin" of a clone, recorded with the URL without its password.
Result<void> addOrigin(git_repository* repository, const RemoteUrl& remoteUrl) {
  git_remote* rawRemote = nullptr;
  std::string recorded = withoutPassword(remoteUrl.cloneUrl);
  if (git_remote_create(&rawRemote, repository, "origin", recorded.c_str()) != 0) {
    return gitFailure();
  }
  git_remote_free(rawRemote);
  return {};
}

// Fetches every branch and tag of `remoteUrl` into `repository` as the remote
// "origin", then makes the remote's HEAD branch the local branch HEAD names.
// The transfer gives up when the server sends nothing for `stallTimeout`.
Result<void> fetchOrigin(git_repository* repository, const RemoteUrl& remoteUrl,
                         std::chrono::seconds stallTimeout) {
  if (Result<void> added = addOrigin(repository, remoteUrl); !added) return added;
  auto snapshot = fetchRefs(repository, remoteUrl, {"+refs/heads/*:refs/remotes/origin/*"}, true,
                            stallTimeout, {});
  if (!snapshot) return fail(snapshot.error().message);
  return finishClone(repository, *snapshot);
}

Result<CommitHandle> findCommit(git_repository* repository, const std::string& ref) {
  git_oid id;
  if (ref.size() >= 5 && ref.starts_with("refs/")) {
    git_reference* rawReference = nullptr;
    if (git_reference_lookup(&rawReference, repository, ref.c_str()) != 0) return gitFailure();
    ReferenceHandle reference(rawReference);
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return fail("reference '" + ref + "' is symbolic, not a commit");
    id = *target;
  } else {
    // Hashes are compared as text: only the full lower-case form names a commit.
    if (!isFullHash(ref) || git_oid_fromstr(&id, ref.c_str()) != 0) {
      return fail("Could not find commit");
    }
    git_object* rawObject = nullptr;
    if (git_object_lookup(&rawObject, repository, &id, GIT_OBJECT_ANY) != 0) {
      git_error_clear();
      return fail("Could not find commit");
    }
    ObjectHandle object(rawObject);
    if (git_object_type(object.get()) != GIT_OBJECT_COMMIT) return fail("Could not find commit");
  }
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repository, &id) != 0) return gitFailure();
  return CommitHandle(rawCommit);
}

// A failed step of a checkout from prefetched objects; `damaged` when it
// failed because an object could not be read, so that a fresh fetch may
// succeed.
struct CheckoutFailure {
  Error error;
  bool damaged = false;
};
using Checked = std::unexpected<CheckoutFailure>;

Checked damage() { return Checked(CheckoutFailure{Error{gitErrorText()}, true}); }
Checked refusal(Error error) { return Checked(CheckoutFailure{std::move(error), false}); }

// The commits that the snapshot's branches and tags reach directly: their
// targets, annotated tags peeled. Targets that are no commits are left out.
std::expected<std::vector<git_oid>, CheckoutFailure> snapshotTips(git_odb* odb,
                                                                   const RemoteSnapshot& snapshot) {
  std::vector<git_oid> tips;
  for (const AdvertisedRef& ref : snapshot.refs) {
    git_oid id;
    const std::string& hash = ref.peeled.empty() ? ref.target : ref.peeled;
    if (git_oid_fromstr(&id, hash.c_str()) != 0) return damage();
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) != 0) return damage();
    if (type == GIT_OBJECT_COMMIT) tips.push_back(id);
  }
  return tips;
}

// Walks every commit that `tips` reach; fails when one cannot be read.
std::expected<void, CheckoutFailure> walkHistory(git_repository* repository,
                                                 const std::vector<git_oid>& tips) {
  git_revwalk* rawWalk = nullptr;
  if (git_revwalk_new(&rawWalk, repository) != 0) return damage();
  RevwalkHandle walk(rawWalk);
  for (const git_oid& tip : tips) {
    if (git_revwalk_push(walk.get(), &tip) != 0) return damage();
  }
  git_oid id;
  int status;
  while ((status = git_revwalk_next(&id, walk.get())) == 0) {
  }
  if (status != GIT_ITEROVER) return damage();
  return {};
}

// findCommit for a repository whose objects were fetched ahead: the pack files
// may hold commits that no fetched branch or tag reaches any more (after a
// force push), and those are not found. An object that cannot be read is
// damage, unlike a reference or hash that names nothing.
std::expected<CommitHandle, CheckoutFailure> findPrefetchedCommit(git_repository* repository,
                                                                  const RemoteSnapshot& snapshot,
                                                                  const std::string& ref) {
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return damage();
  OdbHandle odb(rawOdb);
  git_oid id;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (ref.size() >= 5 && ref.starts_with("refs/")) {
    git_reference* rawReference = nullptr;
    if (git_reference_lookup(&rawReference, repository, ref.c_str()) != 0) {
      return refusal(Error{gitErrorText()});
    }
    ReferenceHandle reference(rawReference);
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return refusal(Error{"reference '" + ref + "' is symbolic, not a commit"});
    id = *target;
    if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) return damage();
    if (type != GIT_OBJECT_COMMIT) {
      // The client's own text for an object of another kind.
      Result<CommitHandle> other = findCommit(repository, ref);
      return refusal(other ? Error{"reference '" + ref + "' names no commit"} : other.error());
    }
  } else {
    const Checked notFound = refusal(Error{"Could not find commit"});
    if (!isFullHash(ref) || git_oid_fromstr(&id, ref.c_str()) != 0) return notFound;
    auto tips = snapshotTips(odb.get(), snapshot);
    if (!tips) return std::unexpected(tips.error());
    if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) {
      git_error_clear();
      // Absent, or lost from the cache: only a complete history tells.
      if (auto walked = walkHistory(repository, *tips); !walked) {
        return std::unexpected(walked.error());
      }
      return notFound;
    }
    if (type != GIT_OBJECT_COMMIT) return notFound;
    int reachable = git_graph_reachable_from_any(repository, &id, tips->data(), tips->size());
    if (reachable < 0) return damage();
    if (reachable == 0) return notFound;
  }
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repository, &id) != 0) return damage();
  return CommitHandle(rawCommit);
}

class Extractor {
 public:
  Extractor(git_repository* repository, std::string workDir, std::string kubeFolder,
            std::string hash, const FileCallback& callback)
      : repository_(repository),
        workDir_(std::move(workDir)),
        kubeFolder_(std::move(kubeFolder)),
        hash_(std::move(hash)),
        callback_(callback) {}

  // Reads, instead of writing, every object that extraction would read, so
  // that an object that is missing or fails its hash check shows up before
  // anything is written.
  void readOnly() { readOnly_ = true; }

  // Depth first, in the order of each tree's entries, with an explicit stack
  // so that a deeply nested tree cannot exhaust the call stack.
  Result<void> walk(git_tree* root) {
    struct Level {
      TreeHandle owned;  // empty for the root, which the caller owns
      git_tree* tree;
      std::size_t next;
      std::string prefix;
    };
    std::vector<Level> stack;
    stack.push_back(Level{nullptr, root, 0, ""});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == git_tree_entrycount(level.tree)) {
        stack.pop_back();
        continue;
      }
      const git_tree_entry* entry = git_tree_entry_byindex(level.tree, level.next++);
      std::string path = level.prefix + git_tree_entry_name(entry);
      switch (git_tree_entry_type(entry)) {
        case GIT_OBJECT_TREE: {
          std::string directory = path + "/";
          if (!mayHoldMatches(directory)) break;
          git_tree* rawTree = nullptr;
          if (git_tree_lookup(&rawTree, repository_, git_tree_entry_id(entry)) != 0) {
            return gitFailure();
          }
          TreeHandle subtree(rawTree);
          git_tree* tree = subtree.get();
          stack.push_back(Level{std::move(subtree), tree, 0, std::move(directory)});
          break;
        }
        case GIT_OBJECT_BLOB:
          if (path.starts_with(kubeFolder_)) {
            Result<void> extracted = extract(path, entry);
            if (!extracted) return extracted;
          }
          break;
        default:  // submodules
          break;
      }
    }
    return {};
  }

 private:
  // Whether a file below `directory` (ending in "/") can begin with the folder.
  bool mayHoldMatches(const std::string& directory) const {
    return directory.starts_with(kubeFolder_) || kubeFolder_.starts_with(directory);
  }

  Result<void> extract(const std::string& treePath, const git_tree_entry* entry) {
    if (readOnly_) {
      git_blob* rawBlob = nullptr;
      if (git_blob_lookup(&rawBlob, repository_, git_tree_entry_id(entry)) != 0) return gitFailure();
      git_blob_free(rawBlob);
      return {};
    }
    if (!isSafeTreePath(treePath)) return fail("Refusing to write unsafe path " + treePath);
    std::string path = workDir_ + "/" + treePath;
    for (std::size_t slash = workDir_.size() + 1; (slash = path.find('/', slash)) != std::string::npos;
         ++slash) {
      (void)::mkdir(path.substr(0, slash).c_str(), 0777);
    }
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail(pathErrorText("open", path, errno));
    git_blob* rawBlob = nullptr;
    if (git_blob_lookup(&rawBlob, repository_, git_tree_entry_id(entry)) != 0) return gitFailure();
    BlobHandle blob(rawBlob);
    auto mode = static_cast<mode_t>(git_tree_entry_filemode(entry)) & 0777;
    if (::fchmod(file.get(), mode) != 0) return fail(pathErrorText("chmod", path, errno));
    const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    auto remaining = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    while (remaining > 0) {
      ssize_t written = ::write(file.get(), data, remaining);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(pathErrorText("write", path, errno));
      }
      data += written;
      remaining -= static_cast<std::size_t>(written);
    }
    Result<void> delivered = callback_(path, hash_);
    if (!delivered) return delivered;
    if (int error = file.close(); error != 0) return fail(pathErrorText("close", path, error));
    return {};
  }

  git_repository* repository_;
  std::string workDir_;
  std::string kubeFolder_;
  std::string hash_;
  const FileCallback& callback_;
  bool readOnly_ = false;
};

// Opens the Git data directory `gitDir` itself; a ".git" file that points
// elsewhere is not followed.
Result<RepositoryHandle> openGitDir(const std::string& gitDir) {
  initializeLibrary();
  struct stat info{};
  if (::stat(gitDir.c_str(), &info) != 0) return fail(pathErrorText("stat", gitDir, errno));
  if (!S_ISDIR(info.st_mode)) return fail(pathErrorText("open", gitDir, ENOTDIR));
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, gitDir.c_str()) != 0) return gitFailure();
  return RepositoryHandle(raw);
}

}  // namespace

namespace {

// A checkout up to its fetch: the work directory made anew with an empty
// repository, the SSH agent checked, the "URL REF" line printed and the URL
// read.
struct StartedCheckout {
  std::string workDir;
  RepositoryHandle repository;
  RemoteUrl remote;
};

// The work directory, wiped, with an empty repository whose data lies in
// workDir + "/.git"; fetching into it checks nothing out, so the only files
// beside ".git" are the extracted ones.
Result<RepositoryHandle> freshRepository(const std::string& workDir) {
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  git_repository* rawRepository = nullptr;
  if (git_repository_init(&rawRepository, workDir.c_str(), 0) != 0) return gitFailure();
  return RepositoryHandle(rawRepository);
}

Result<StartedCheckout> startCheckout(const CheckoutPlace& place, const std::string& url,
                                      const std::string& ref) {
  initializeLibrary();
  Result<std::string> name = repositoryName(url);
  if (!name) return std::unexpected(name.error());
  std::string workDir = place.baseDir + *name;
  Result<RepositoryHandle> repository = freshRepository(workDir);
  if (!repository) return std::unexpected(repository.error());

  if (Result<void> agent = checkSshAgent(); !agent) return std::unexpected(agent.error());

  std::string line = redactUrl(url) + " " + ref + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  Result<RemoteUrl> remote = parseRemoteUrl(url);
  if (!remote) return std::unexpected(remote.error());
  return StartedCheckout{std::move(workDir), std::move(*repository), std::move(*remote)};
}

Result<std::string> extractCommit(git_repository* repository, const std::string& workDir,
                                  const std::string& kubeFolder, git_commit* commit,
                                  const FileCallback& callback) {
  std::string hash = oidText(*git_commit_id(commit));
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit) != 0) return gitFailure();
  TreeHandle tree(rawTree);
  Extractor extractor(repository, workDir, kubeFolder, hash, callback);
  if (Result<void> walked = extractor.walk(tree.get()); !walked) {
    return std::unexpected(walked.error());
  }
  return hash;
}

// Moves the pack files of `from` into `to`; across file systems they are
// copied.
Result<void> takePacks(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::directory_iterator entries(from, error);
  if (error) return fail(pathErrorText("open", from, error.value()));
  for (const auto& entry : entries) {
    std::string name = entry.path().filename();
    if (!name.ends_with(".pack") && !name.ends_with(".idx")) continue;
    std::string target = to + "/" + name;
    if (::rename(entry.path().c_str(), target.c_str()) == 0) continue;
    if (errno != EXDEV) return fail(pathErrorText("rename", entry.path().string(), errno));
    std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return fail(pathErrorText("copy", entry.path().string(), error.value()));
  }
  return {};
}

// The reference a fetch into the remote "origin" gives the remote's `name`.
std::string originRefName(const std::string& name) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (name.starts_with(kHeads)) return "refs/remotes/origin/" + name.substr(kHeads.size());
  return name;
}

// Makes the fresh `repository` what fetching `prefetched` into it would have
// made it, and finds the commit `ref` names, reading every object that its
// extraction will read.
std::expected<CommitHandle, CheckoutFailure> takeOver(git_repository* repository,
                                                      const RemoteUrl& remoteUrl,
                                                      const Prefetched& prefetched,
                                                      const std::string& ref,
                                                      const std::string& kubeFolder) {
  std::string packs = std::string(git_repository_path(repository)) + "objects/pack";
  if (Result<void> taken = takePacks(prefetched.packDirectory, packs); !taken) {
    return refusal(taken.error());
  }
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return damage();
  OdbHandle odb(rawOdb);
  if (git_odb_refresh(odb.get()) != 0) return damage();

  if (Result<void> added = addOrigin(repository, remoteUrl); !added) return refusal(added.error());
  for (const AdvertisedRef& advertised : prefetched.snapshot.refs) {
    git_oid id;
    if (git_oid_fromstr(&id, advertised.target.c_str()) != 0) return damage();
    git_reference* rawReference = nullptr;
    std::string name = originRefName(advertised.name);
    if (git_reference_create(&rawReference, repository, name.c_str(), &id, 1, "clone") != 0) {
      return damage();
    }
    git_reference_free(rawReference);
  }
  if (Result<void> finished = finishClone(repository, prefetched.snapshot); !finished) {
    return refusal(finished.error());
  }

  auto commit = findPrefetchedCommit(repository, prefetched.snapshot, ref);
  if (!commit) return std::unexpected(commit.error());
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit->get()) != 0) return damage();
  TreeHandle tree(rawTree);
  FileCallback none;
  Extractor reader(repository, "", kubeFolder, "", none);
  reader.readOnly();
  if (Result<void> read = reader.walk(tree.get()); !read) return damage();
  return commit;
}

// Makes a mirror's references exactly the snapshot's: the others are deleted
// and each is set to its advertised target, which must be in the mirror (with
// the commit an annotated tag peels to).
std::expected<void, MirrorFailure> mirrorRefs(git_repository* repository,
                                              const RemoteSnapshot& snapshot) {
  auto localFault = [] { return std::unexpected(MirrorFailure{gitErrorText(), true}); };
  std::map<std::string, std::string> wanted;
  for (const AdvertisedRef& ref : snapshot.refs) wanted[ref.name] = ref.target;
  git_strarray names{};
  if (git_reference_list(&names, repository) != 0) return localFault();
  std::vector<std::string> existing(names.strings, names.strings + names.count);
  git_strarray_dispose(&names);
  for (const std::string& name : existing) {
    if (wanted.contains(name)) continue;
    if (git_reference_remove(repository, name.c_str()) != 0) return localFault();
  }
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return localFault();
  OdbHandle odb(rawOdb);
  for (const AdvertisedRef& ref : snapshot.refs) {
    git_oid target;
    if (git_oid_fromstr(&target, ref.target.c_str()) != 0) return localFault();
    for (const std::string* hash : {&ref.target, &ref.peeled}) {
      git_oid id;
      if (hash->empty()) continue;
      if (git_oid_fromstr(&id, hash->c_str()) != 0 || !git_odb_exists(odb.get(), &id)) {
        return std::unexpected(MirrorFailure{"object " + *hash + " of " + ref.name + " is missing", true});
      }
    }
    git_oid current;
    if (git_reference_name_to_id(&current, repository, ref.name.c_str()) == 0 &&
        git_oid_equal(&current, &target)) {
      continue;
    }
    git_error_clear();
    git_reference* rawReference = nullptr;
    if (git_reference_create(&rawReference, repository, ref.name.c_str(), &target, 1, "mirror") != 0) {
      return localFault();
    }
    git_reference_free(rawReference);
  }
  return {};
}

}  // namespace

Result<std::string> cloneFiles(const CheckoutPlace& place, const std::string& url,
                               const std::string& ref, const FileCallback& callback) {
  Result<StartedCheckout> started = startCheckout(place, url, ref);
  if (!started) return std::unexpected(started.error());
  git_repository* repository = started->repository.get();
  if (Result<void> fetched = fetchOrigin(repository, started->remote, place.stallTimeout);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  Result<CommitHandle> commit = findCommit(repository, ref);
  if (!commit) return std::unexpected(commit.error());
  return extractCommit(repository, started->workDir, place.kubeFolder, commit->get(), callback);
}

Result<std::string> cloneFiles(const CheckoutPlace& place, const std::string& url,
                               const std::string& ref, const FileCallback& callback,
                               const PrefetchSource& source) {
  Result<StartedCheckout> started = startCheckout(place, url, ref);
  if (!started) return std::unexpected(started.error());
  Result<Prefetched> prefetched = source.fetched();
  if (!prefetched) return std::unexpected(prefetched.error());
  auto commit = takeOver(started->repository.get(), started->remote, *prefetched, ref,
                         place.kubeFolder);
  if (!commit && commit.error().damaged) {
    // Nothing is written yet: start again from a cache entry made anew.
    prefetched = source.fetchedAfresh();
    if (!prefetched) return std::unexpected(prefetched.error());
    Result<RepositoryHandle> repository = freshRepository(started->workDir);
    if (!repository) return std::unexpected(repository.error());
    started->repository = std::move(*repository);
    commit = takeOver(started->repository.get(), started->remote, *prefetched, ref,
                      place.kubeFolder);
  }
  if (!commit) return std::unexpected(commit.error().error);
  return extractCommit(started->repository.get(), started->workDir, place.kubeFolder,
                       commit->get(), callback);
}

std::expected<RemoteSnapshot, MirrorFailure> mirrorRemote(const std::string& gitDir,
                                                          const std::string& url,
                                                          const std::function<void()>& activity) {
  initializeLibrary();
  auto localFault = [] { return std::unexpected(MirrorFailure{gitErrorText(), true}); };
  Result<RemoteUrl> remote = parseRemoteUrl(url);
  if (!remote) return std::unexpected(MirrorFailure{remote.error().message, false});
  const std::string recorded = withoutPassword(remote->cloneUrl);

  git_repository* rawRepository = nullptr;
  struct stat info{};
  if (::lstat(gitDir.c_str(), &info) != 0 && errno == ENOENT) {
    if (git_repository_init(&rawRepository, gitDir.c_str(), 1) != 0) return localFault();
    RepositoryHandle repository(rawRepository);
    git_remote* rawRemote = nullptr;
    if (git_remote_create_with_fetchspec(&rawRemote, repository.get(), "origin", recorded.c_str(),
                                         "+refs/heads/*:refs/heads/*") != 0) {
      return localFault();
    }
    git_remote_free(rawRemote);
    if (git_remote_add_fetch(repository.get(), "origin", "+refs/tags/*:refs/tags/*") != 0) {
      return localFault();
    }
    rawRepository = repository.release();
  } else if (git_repository_open_bare(&rawRepository, gitDir.c_str()) != 0) {
    return localFault();
  }
  RepositoryHandle repository(rawRepository);
  git_remote* rawOrigin = nullptr;
  if (git_remote_lookup(&rawOrigin, repository.get(), "origin") != 0) return localFault();
  RemoteHandle origin(rawOrigin);
  const char* originUrl = git_remote_url(origin.get());
  if (originUrl == nullptr || originUrl != recorded) {
    return std::unexpected(MirrorFailure{gitDir + " mirrors another remote", true});
  }

  auto snapshot = fetchRefs(repository.get(), *remote,
                            {"+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"}, false,
                            std::chrono::seconds(0), activity);
  if (!snapshot) {
    return std::unexpected(MirrorFailure{snapshot.error().message, snapshot.error().localFault});
  }
  if (auto mirrored = mirrorRefs(repository.get(), *snapshot); !mirrored) {
    return std::unexpected(mirrored.error());
  }
  return std::move(*snapshot);
}

Result<std::string> getLocalRemote(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  // Only the repository's own file, read as written: the client would apply
  // the user's url.*.insteadOf rewriting to a remote's URL.
  std::string configPath = std::string(git_repository_path(repository->get())) + "config";
  git_config* rawConfig = nullptr;
  if (git_config_open_ondisk(&rawConfig, configPath.c_str()) != 0) return gitFailure();
  ConfigHandle config(rawConfig);

  git_config_iterator* iterator = nullptr;
  if (git_config_iterator_new(&iterator, config.get()) != 0) return gitFailure();
  bool sectionFound = false;
  std::string url;
  git_config_entry* entry = nullptr;
  int status;
  while ((status = git_config_next(&entry, iterator)) == 0) {
    std::string_view entryName = entry->name;
    // "remote.origin.KEY"; a subsection such as "origin.x" is another remote.
    constexpr std::string_view kSection = "remote.origin.";
    if (!entryName.starts_with(kSection) ||
        entryName.find('.', kSection.size()) != std::string_view::npos) {
      continue;
    }
    sectionFound = true;
    if (entryName == "remote.origin.url") url = entry->value;
  }
  git_config_iterator_free(iterator);
  if (status != GIT_ITEROVER) return gitFailure();
  if (!sectionFound) return fail("remote 'origin' does not exist");
  return url;
}

Result<std::string> getLocalRef(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  git_oid id;
  if (git_reference_name_to_id(&id, repository->get(), "HEAD") != 0) return gitFailure();
  return oidText(id);
}

}  // namespace quorvane

#if defined(__SANITIZE_ADDRESS__)
// Debian's libgit2 1.5.1 loses its regular expression match data when a remote
// is created, and buffers and its known-hosts list when an SSH connection is
// made. Its frames carry no frame pointers, so the leak reports stop inside the
// libraries and can only be matched by library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgit2.so\n"
         "leak:libpcre2-8.so\n"
         "leak:libssh2.so\n";
}
// The list of suppressions used would go to standard error at every exit,
// fetch workers included, in the middle of the run's log.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
